#!/usr/bin/env bash
# Start-up time: from exec of the program to the first answered
# GET /api/missions (its status line; head and body leave in one write),
# median of BENCH_STARTS runs (at least 10), as "name value unit". Two
# set-ups: "offline" (no outside service reachable: every fetch fails at
# once) and "stalled" (every outside service is a peer that accepts the
# connection and never says a word, so each TLS handshake hangs). Runs in a
# private network namespace. BENCH_BUILD names a Release build (with
# -DORRERY_BUILD_BENCH=ON) to use; default: build/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -z "${ORRERY_BENCH_IN_NETNS:-}" ]; then
  exec env ORRERY_BENCH_IN_NETNS=1 unshare --net bash -c 'ip link set lo up && exec "$0"' "$0"
fi
build="${BENCH_BUILD:-$root/build}"
starts="${BENCH_STARTS:-10}"
[ "$starts" -lt 10 ] && starts=10
work="$(mktemp -d)"
stall_pid="" kiosk_pid="" tick_pid=""
cleanup() {
  [ -n "$kiosk_pid" ] && kill "$kiosk_pid" 2>/dev/null || true
  [ -n "$stall_pid" ] && kill "$stall_pid" 2>/dev/null || true
  # The pipe's writer would otherwise outlive the script by an hour, holding
  # every descriptor it inherited (a lock taken around this script included).
  [ -n "$tick_pid" ] && kill "$tick_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/frontend/dist"
echo '<!doctype html>' > "$work/frontend/dist/index.html"

# A way to wait a millisecond without starting a process.
exec 4< <(exec sleep 3600)
tick_pid=$!

# one_start: prints milliseconds from exec to the first 200 on /api/missions.
one_start() {
  local t0 t1 status
  t0=$EPOCHREALTIME
  (cd "$work" && exec "$build/pi-kiosk/orrery_pi_kiosk" > "$work/kiosk.log" 2>&1) &
  kiosk_pid=$!
  for _ in $(seq 20000); do
    if { exec 3<>/dev/tcp/127.0.0.1/3000; } 2>/dev/null; then
      printf 'GET /api/missions HTTP/1.0\r\nHost: x\r\n\r\n' >&3
      status=""
      IFS= read -r -t 5 status <&3 || true
      exec 3<&-
      [[ $status == "HTTP/1.0 200"* ]] && break
    fi
    read -r -t 0.001 -u 4 _ || true
  done
  t1=$EPOCHREALTIME
  kill "$kiosk_pid"; wait "$kiosk_pid" 2>/dev/null || true; kiosk_pid=""
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f\n", (b - a) * 1000 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# series <name>
series() {
  : > "$work/t"
  one_start > /dev/null  # warm the page cache
  for _ in $(seq "$starts"); do one_start >> "$work/t"; done
  echo "start_to_first_answer_$1_ms $(median < "$work/t") ms"
  echo "start_to_first_answer_$1_runs $(paste -sd, "$work/t") ms"
}

unset DSN_BASE_URL HORIZONS_BASE_URL MISSIONS_CONFIG_URL GITEA_URL GITEA_TOKEN
export ORRERY_LOG=info
series offline

"$build/bench/clients" 9443 stall 3600 &
stall_pid=$!
export DSN_BASE_URL=https://127.0.0.1:9443 HORIZONS_BASE_URL=https://127.0.0.1:9443
export MISSIONS_CONFIG_URL=https://127.0.0.1:9443/missions.json
export GITEA_URL=https://127.0.0.1:9443 GITEA_TOKEN=x
series stalled
grep -m1 "listening" "$work/kiosk.log" >&2 || true
