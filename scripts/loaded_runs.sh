#!/usr/bin/env bash
# loaded_runs.sh <build-dir> <runs> [ctest arguments...]: runs a built test suite <runs> times in a
# row while two busy processes keep both cores loaded, the way a crowded CI machine does. Prints
# one line per run and every failing test; exits 1 if any run failed.
#
#   bash scripts/loaded_runs.sh build/tsan 10 -LE slow
set -euo pipefail
dir=$1; runs=$2; shift 2
log_dir=$(mktemp -d "${TMPDIR:-/tmp}/korvane-loaded.XXXXXX")
busy=()
stop_load() { for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap stop_load EXIT
for _ in 1 2; do
  ( while :; do :; done ) &
  busy+=($!)
done

failed=0
for ((i = 1; i <= runs; i++)); do
  log=$log_dir/run-$i.log
  start=$SECONDS
  if ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@" >"$log" 2>&1; then
    echo "run $i/$runs: passed ($((SECONDS - start)) s)"
  else
    failed=$((failed + 1))
    echo "run $i/$runs: FAILED ($((SECONDS - start)) s), log: $log"
    grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)' "$log" || true
  fi
done
echo "$((runs - failed)) of $runs runs passed (logs in $log_dir)"
[ "$failed" -eq 0 ]
