#!/usr/bin/env bash
# Fault drill for the mounted drive: a seeded random workload through the mount while the broker
# and the daemon are killed with SIGKILL and started again, then every file checked byte for byte
# on the broker and through the mount. See scripts/drill.py.
#
# Usage: bash scripts/drill.sh <build-dir> [rounds] [seed]
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 3 ]; then
  echo "usage: bash scripts/drill.sh <build-dir> [rounds] [seed]" >&2
  exit 2
fi
exec python3 "$(dirname "$0")/drill.py" "$@"
