#!/usr/bin/env bash
# What version requests whose clients leave cost the running program while the
# package registry accepts connections and never answers, as "name value unit"
# lines: CLIENTS requests to /api/version/mobile (default 300) whose clients
# all close after half a second; then the program's open descriptors, how long
# a health request and a new version request wait, and how many connections
# the registry saw. The program runs with BENCH_FDS descriptors (default 256).
#
#   bench/departed_waiters.sh [PROGRAM]
#
# PROGRAM defaults to build/pi-kiosk/orrery_pi_kiosk. Runs in a private
# network namespace; nothing leaves the machine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -z "${ORRERY_BENCH_IN_NETNS:-}" ]; then
  exec env ORRERY_BENCH_IN_NETNS=1 unshare --net bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
program="$(realpath "${1:-$root/build/pi-kiosk/orrery_pi_kiosk}")"
clients="${CLIENTS:-300}"
fds="${BENCH_FDS:-256}"

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The registry: accepts, counts, holds every connection open and says nothing.
python3 - "$work/registry.count" <<'PY' &
import socket, sys
count_file = sys.argv[1]
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 8444))
srv.listen(1024)
held = []
while True:
    conn, _ = srv.accept()
    held.append(conn)
    with open(count_file, "w") as f:
        f.write(f"{len(held)}\n")
PY
pids+=($!)
for _ in $(seq 100); do (exec 3<> /dev/tcp/127.0.0.1/8444) 2> /dev/null && break; sleep 0.05; done
echo 0 > "$work/registry.count"

mkdir -p "$work/run/frontend/dist"
echo '<!doctype html>' > "$work/run/frontend/dist/index.html"
(
  cd "$work/run"
  ulimit -n "$fds"
  exec env GITEA_URL=https://127.0.0.1:8444 GITEA_TOKEN=bench DSN_BASE_URL=http://127.0.0.1:9 \
    HORIZONS_BASE_URL=http://127.0.0.1:9 MISSIONS_CONFIG_URL= "$program"
) > "$work/kiosk.log" 2>&1 &
kiosk=$!
pids+=("$kiosk")
for _ in $(seq 200); do curl -sf -o /dev/null http://127.0.0.1:3000/api/health && break; sleep 0.05; done
fd_count() { find "/proc/$kiosk/fd" -mindepth 1 -maxdepth 1 2> /dev/null | wc -l; }
echo "departed_fds_before $(fd_count) fds"
before_registry=$(cat "$work/registry.count")

# The clients: each sends its request, and all leave together half a second on.
python3 - "$clients" <<'PY'
import socket, sys, time
socks = []
for _ in range(int(sys.argv[1])):
    try:
        s = socket.create_connection(("127.0.0.1", 3000), timeout=2)
        s.sendall(b"GET /api/version/mobile HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        socks.append(s)
    except OSError:
        pass
time.sleep(0.5)
for s in socks:
    s.close()
PY
left=$(date +%s.%N)
sleep 1
echo "departed_fds_1s_after_they_left $(fd_count) fds"
# curl writes its -w figures after a timeout too (code 000).
t=$(curl -s -o /dev/null -m 120 -w '%{time_total}' http://127.0.0.1:3000/api/health || true)
echo "departed_health_wait $t s"
answer=$(curl -s -o /dev/null -m 120 -w '%{http_code} %{time_total}' http://127.0.0.1:3000/api/version/mobile || true)
echo "departed_new_version_request_status ${answer% *} code"
echo "departed_new_version_request_wait ${answer#* } s"
sleep 5
echo "departed_fds_after_that $(fd_count) fds"
now=$(date +%s.%N)
echo "departed_registry_connections $(( $(cat "$work/registry.count") - before_registry )) connections in $(awk -v a="$left" -v b="$now" 'BEGIN {printf "%.0f", b - a}') s"
if kill -0 "$kiosk" 2> /dev/null; then
  echo "departed_program_alive 1 bool"
else
  echo "departed_program_alive 0 bool"
  tail -n 20 "$work/kiosk.log" >&2
fi
