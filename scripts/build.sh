#!/usr/bin/env bash
# build.sh <build-dir> [extra cmake arguments...]: configures (Release unless the arguments say
# otherwise) and builds with every core.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
