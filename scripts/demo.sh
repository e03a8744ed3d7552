#!/usr/bin/env bash
# The main job: installs what is missing, builds, and shows the system at work.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/bootstrap.sh
bash scripts/build.sh build/plain
