#!/usr/bin/env bash
# Model-based random test of the mounted drive: the same seeded sequence of file operations on the
# mount and on a local folder, every answer compared, then the broker's and the mount's trees
# checked against the local folder; a finding is shrunk to a short sequence. See
# scripts/model_check.py.
#
# Usage: bash scripts/model_check.sh <build-dir> [--seconds N] [--seed S] [--sequences K] [--no-open-unlink]
#                                     [--shrink-seconds N] [--replay FILE]
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: bash scripts/model_check.sh <build-dir> [--seconds N] [--seed S] [--sequences K] [--no-open-unlink]" >&2
  exit 2
fi
exec python3 "$(dirname "$0")/model_check.py" "$@"
