#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole suite three times: plain (with the slow
# time-out tests), under AddressSanitizer with UndefinedBehaviorSanitizer, and under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/bootstrap.sh

jobs=$(nproc)
run() {
  local name=$1; shift
  local ctest_args=$1; shift
  echo "==> $name: build" >&2
  bash scripts/build.sh "build/$name" "$@"
  echo "==> $name: test" >&2
  # shellcheck disable=SC2086
  ctest --test-dir "build/$name" --output-on-failure -j "$jobs" $ctest_args
}

run plain "" -DKORVANE_WERROR=ON
# Fault drill: 3 rounds of the mixed workload with SIGKILLs, on a fresh seed (printed for a replay).
if [ "$(id -u)" -eq 0 ] && [ -e /dev/fuse ]; then
  echo "==> fault drill" >&2
  bash scripts/drill.sh build/plain 3
  # Model check: 30 s of seeded random file operations on the mount and on a local folder in
  # lockstep, on a fresh seed (printed for a replay); a finding is shrunk and printed.
  echo "==> model check" >&2
  bash scripts/model_check.sh build/plain --seconds 30 --shrink-seconds 60
  # Power loss: 12 seeded trials that cut the power under the daemon's disk (seed printed).
  echo "==> power loss" >&2
  python3 scripts/power_loss.py build/plain --trials 12
  # Full disk: the daemon's folders on a small tmpfs, then on a loop-mounted ext4 image (skipped,
  # saying so, without a loop device), filled while a send is under way.
  echo "==> full disk" >&2
  python3 scripts/full_disk.py build/plain --fs tmpfs
  python3 scripts/full_disk.py build/plain --fs ext4
  # GNOME Files on a private display, read through the accessibility tree: the drive's states,
  # its menu items, a pin clicked and followed, a daemon that does not answer, the drive's
  # trash in its Trash.
  echo "==> file manager" >&2
  /usr/bin/python3 scripts/file_manager.py build/plain
else
  echo "==> fault drill, model check, power loss, full disk and file manager SKIPPED: they mount the drive, which needs root and /dev/fuse" >&2
fi
# Sanitized builds: light optimisation and line tables only, which keeps them quick to build. They
# leave out the slow tests and those of the office engine, whose own libraries are not instrumented.
sanitized=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1")
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run asan "-LE slow|office" -DKORVANE_WERROR=ON -DKORVANE_SANITIZE=address -DKORVANE_BENCHMARKS=OFF "${sanitized[@]}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"
run tsan "-LE slow|office" -DKORVANE_WERROR=ON -DKORVANE_SANITIZE=thread -DKORVANE_BENCHMARKS=OFF "${sanitized[@]}"
bash scripts/fuzz.sh 8  # fuzz targets: each seed corpus replayed, then 8 s of fuzzing per target
echo "==> all suites passed" >&2
