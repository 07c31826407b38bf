#!/usr/bin/env bash
# Builds the C++ test suites under a sanitizer and runs them (the unit tests
# and the real program in its private network namespace; the display's tests,
# the package checks and the soak stay with the Release run of scripts/test.sh:
# the sanitizers' own bookkeeping would read as memory growth there).
#
#   scripts/sanitize.sh address|thread [--build-dir DIR] [--jobs N] [-- CTEST_ARGS...]
#
# address is AddressSanitizer with UndefinedBehaviorSanitizer (CMake preset
# asan), thread is ThreadSanitizer (preset tsan); both build at -O1 with
# assertions on, in build-asan or build-tsan unless --build-dir says
# otherwise. The first report ends the process that made it, and with it
# the test. Suppressions, each with its reason, are in scripts/sanitizers/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

usage() { echo "usage: $0 address|thread [--build-dir DIR] [--jobs N] [-- CTEST_ARGS...]" >&2; exit 2; }
[ $# -ge 1 ] || usage
case "$1" in
  address) preset=asan ;;
  thread) preset=tsan ;;
  *) usage ;;
esac
shift
build_dir="$root/build-$preset" jobs="$(nproc)"
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) [ $# -ge 2 ] || usage; build_dir="$2"; shift 2 ;;
    --jobs) [ $# -ge 2 ] || usage; jobs="$2"; shift 2 ;;
    --) shift; break ;;
    *) usage ;;
  esac
done

supp="$root/scripts/sanitizers"
common="halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="$common:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="$common"
export TSAN_OPTIONS="$common:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
# Left out of the AddressSanitizer run: the kiosk driven out of descriptors.
# UBSan's vptr check tests memory through a pipe, which a process without a
# free descriptor cannot make, and then halts on a valid Boost error
# category ("invalid vptr"). The test runs in every other build.
if [ "$preset" = asan ]; then
  export GTEST_FILTER="-KioskBinary.OutOfDescriptorsItWaitsMakesRoomAndRecovers"
fi

cd "$root"
cmake --preset "$preset" -B "$build_dir" >/dev/null
cmake --build "$build_dir" -j "$jobs"
cd "$build_dir"
ctest --output-on-failure -j "$jobs" --timeout 900 -E '^(frontend_|package_|soak_)' "$@"
