#!/usr/bin/env bash
# build.sh <build-dir> [extra cmake arguments...]: configures (Release unless the arguments say
# otherwise) and builds with every core. Prints a few progress lines; the compiler's whole output
# goes to <build-dir>/build.log, and its last lines are shown when the build fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
mkdir -p "$dir"
log=$dir/build.log
: > "$log"

fail() {
  echo "build: $1 failed; the last lines of $log:" >&2
  tail -n 60 "$log" >&2
  exit 1
}

echo "build: configuring $dir" >&2
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >>"$log" 2>&1 || fail "configuring"
echo "build: compiling with $(nproc) jobs (compiler output in $log)" >&2
# Progress from make's "[ NN%]" lines, at most one line per quarter.
cmake --build "$dir" -j "$(nproc)" 2>&1 | tee -a "$log" | awk '
  match($0, /^\[ *[0-9]+%\]/) {
    p = substr($0, RSTART + 1, RLENGTH - 3) + 0
    if (p >= next_mark) { printf "build: %d%%\n", p > "/dev/stderr"; while (next_mark <= p) next_mark += 25 }
  }' next_mark=25 || fail "compiling"
warnings=$(grep -c 'warning:' "$log" || true)
echo "build: done ($warnings compiler warnings)" >&2
