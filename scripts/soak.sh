#!/usr/bin/env bash
# The long fault-injecting soak: builds the test build if needed, then runs the
# real kiosk against the local stand-in for its outside services (faults on a
# schedule) in a private network namespace, and prints one figure per line as
# "name value unit". Exits 1 when an expectation failed.
#
#   scripts/soak.sh [--minutes N] [--divisor D] [--build-dir DIR] [--keep DIR]
#
# The divisor shortens every period of the kiosk (ORRERY_TEST_PERIOD_DIVISOR);
# by default it is chosen so that the run covers a week of periods:
# 30 minutes -> 336 (DSN poll every 45 ms, trajectories every 5.4 s,
# catalogue every 10.7 s, version cache 0.9 s). Each cycle is a good phase
# (at least 20 s, and one catalogue period plus 5 s) and a 40 s fault phase,
# long enough for the Horizons client's 30 s deadline; the faults take turns.
# --keep DIR keeps the kiosk's and the stand-in's logs there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

usage() { echo "usage: $0 [--minutes N] [--divisor D] [--build-dir DIR] [--keep DIR]" >&2; exit 2; }
minutes=30 divisor="" build_dir="$root/build-$(dpkg --print-architecture)" keep=""
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) [ $# -ge 2 ] || usage; minutes="$2"; shift 2 ;;
    --divisor) [ $# -ge 2 ] || usage; divisor="$2"; shift 2 ;;
    --build-dir) [ $# -ge 2 ] || usage; build_dir="$2"; shift 2 ;;
    --keep) [ $# -ge 2 ] || usage; keep="$2"; shift 2 ;;
    *) usage ;;
  esac
done
seconds=$(( minutes * 60 ))
[ "$seconds" -gt 0 ] || usage
# A week is 604800 s of the kiosk's clock.
[ -n "$divisor" ] || divisor=$(( (604800 + seconds / 2) / seconds ))
[ "$divisor" -ge 1 ] || divisor=1
good_ms=$(( 3600000 / divisor + 5000 ))
[ "$good_ms" -ge 20000 ] || good_ms=20000
fault_ms=40000

if [ ! -x "$build_dir/tests/soak/orrery_soak" ] || [ ! -x "$build_dir/pi-kiosk/orrery_pi_kiosk" ]; then
  "$root/scripts/install-deps.sh" --test >&2
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORRERY_BUILD_TESTS=ON >&2
fi
cmake --build "$build_dir" --target orrery_soak >&2

args=(--seconds "$seconds" --divisor "$divisor" --good-ms "$good_ms" --fault-ms "$fault_ms")
[ -z "$keep" ] || args+=(--keep "$keep")
exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$build_dir/tests/soak/orrery_soak" "${args[@]}"
