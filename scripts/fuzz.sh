#!/usr/bin/env bash
# fuzz.sh [seconds-per-target]: builds the libFuzzer targets of fuzz/ (and the daemon's library)
# with clang (build/fuzz), then for each target replays its seed corpus (fuzz/corpus/<target>/)
# and fuzzes it for the given seconds (default 20), one process at a time. Prints per target the
# executions, the corpus size and the result; exits non-zero when any target crashed, leaked, hung
# or could not replay its corpus. New inputs go to build/fuzz/work/<target>/, findings to
# build/fuzz/findings/<target>/; the seed corpus in the repository is never changed by a run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-20}
case $seconds in '' | *[!0-9]*) echo "usage: $0 [seconds-per-target]" >&2; exit 2 ;; esac

dir=build/fuzz
mkdir -p "$dir"
build_log=$dir/build.log
echo "fuzz: building the targets in $dir (compiler output in $build_log)" >&2
# Only the fuzz targets and the libraries they need are built, and the daemon's library: this
# clang build is where its lock rules are checked (-Wthread-safety, errors with KORVANE_WERROR).
if ! { cmake -S "$root" -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
         -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -g1" -DKORVANE_FUZZ=ON \
         -DKORVANE_WERROR=ON -DKORVANE_BENCHMARKS=OFF -DBUILD_TESTING=OFF &&
       cmake --build "$dir" --target fuzz_targets korvane_daemon -j "$(nproc)"; } >"$build_log" 2>&1; then
  echo "fuzz: the build failed; the last lines of $build_log:" >&2
  tail -n 40 "$build_log" >&2
  exit 1
fi

# A smaller quarantine keeps several targets' memory modest on a shared machine; leaks count.
export ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=64:malloc_context_size=20
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=0
printf '%-20s %12s %8s %8s  %s\n' target executions corpus cov result
for source in fuzz/fuzz_*.cc; do
  target=$(basename "$source" .cc)
  binary=$dir/fuzz/$target
  seeds=fuzz/corpus/$target
  work=$dir/work/$target
  findings=$dir/findings/$target
  log=$dir/logs/$target.log
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  result=ok
  # Replay: every seed once, the crash entries included, which must all pass now.
  if ! "$binary" -runs=0 -timeout=10 "$seeds" >"$log.replay" 2>&1; then
    result="replay failed (see $log.replay)"
  elif ! "$binary" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$work" "$seeds" >"$log" 2>&1; then
    result="FAILED: $(ls -t "$findings" | head -n 1) (see $log)"
  fi
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" 2>/dev/null | tail -n 1)
  corpus=$(ls "$work" | wc -l)
  coverage=$(grep -o 'cov: [0-9]*' "$log" 2>/dev/null | tail -n 1 | cut -d' ' -f2)
  printf '%-20s %12s %8s %8s  %s\n' "$target" "${executions:--}" "$corpus" "${coverage:--}" "$result"
  [ "$result" = ok ] || failed=1
done
exit $failed
