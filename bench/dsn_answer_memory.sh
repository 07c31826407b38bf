#!/usr/bin/env bash
# Peak memory of the running program while the DSN feed serves one kind of
# answer, as "name value unit" lines. The feed is a local HTTPS stand-in
# (`openssl s_server -WWW`, a throwaway CA made here) that answers every poll
# with the same document; the program polls it once a second
# (ORRERY_TEST_PERIOD_DIVISOR=15) for BENCH_SECONDS (default 20), first with
# no display connected, then with one WebSocket client that never reads.
# Answers:
#   hostile  95 KB: a station name of 10,000 control bytes over 6,452 empty dishes
#   empty    1 MiB of empty dishes
#   largest  11,000 empty dishes: a snapshot of just under 4 MiB of JSON, the
#            largest the program takes (what the broadcast's byte budget is for)
#   real     the fixture of the real feed
#
#   bench/dsn_answer_memory.sh [PROGRAM] [ANSWER...]
#
# PROGRAM defaults to build/pi-kiosk/orrery_pi_kiosk. Runs in a private
# network namespace; nothing leaves the machine. Each run is capped at
# BENCH_MAX_KIB of address space (default 6 GiB) so that a program without
# bounds fails rather than takes the machine down.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -z "${ORRERY_BENCH_IN_NETNS:-}" ]; then
  exec env ORRERY_BENCH_IN_NETNS=1 unshare --net bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
program="$(realpath "${1:-$root/build/pi-kiosk/orrery_pi_kiosk}")"
[ $# -gt 0 ] && shift
answers=("$@")
[ ${#answers[@]} -gt 0 ] || answers=(hostile empty)
seconds="${BENCH_SECONDS:-20}"
max_kib="${BENCH_MAX_KIB:-6291456}"

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A throwaway CA and a certificate for 127.0.0.1 signed by it.
(
  cd "$work"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=bench-ca -days 1
  openssl req -newkey rsa:2048 -nodes -keyout feed.key -out feed.csr -subj /CN=localhost
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > san.ext
  openssl x509 -req -in feed.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out feed.pem -days 1 -extfile san.ext
) > /dev/null 2>&1

answer() {
  case "$1" in
    hostile)
      python3 -c 'import sys; sys.stdout.buffer.write(b"<dsn><station name=\"gdscc\" friendlyName=\"" + b"\x01" * 10000 + b"\"/>" + b"<dish></dish>" * 6452 + b"</dsn>")' ;;
    empty)
      python3 -c 'import sys; n = (1048576 - 48) // 13; sys.stdout.buffer.write(b"<dsn><station name=\"gdscc\"/>" + b"<dish></dish>" * n + b"</dsn>")' ;;
    largest)
      python3 -c 'import sys; sys.stdout.buffer.write(b"<dsn><station name=\"gdscc\"/>" + b"<dish name=\"DSS14\"></dish>" * 11000 + b"</dsn>")' ;;
    real) cat "$root/tests/fixtures/dsn-now-20250130.xml" ;;
    *) echo "unknown answer: $1" >&2; exit 2 ;;
  esac
}

# kib <pid> <field>: a VmHWM/VmRSS-style field of /proc/<pid>/status.
kib() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }

# A display that connects to /ws/dsn and never reads.
stalled_display() {
  python3 - <<'PY' &
import socket, time
s = socket.create_connection(("127.0.0.1", 3000))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.sendall(b"GET /ws/dsn HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
time.sleep(3600)
PY
  pids+=($!)
}

mkdir -p "$work/www/dsn/data" "$work/run/frontend/dist"
echo '<!doctype html>' > "$work/run/frontend/dist/index.html"
(cd "$work/www" && exec openssl s_server -quiet -WWW -accept 8443 -cert "$work/feed.pem" -key "$work/feed.key") \
  > /dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do (exec 3<> /dev/tcp/127.0.0.1/8443) 2> /dev/null && break; sleep 0.05; done

for name in "${answers[@]}"; do
  answer "$name" > "$work/www/dsn/data/dsn.xml"
  echo "dsn_answer_${name}_bytes $(stat -c %s "$work/www/dsn/data/dsn.xml") B"
  for display in none stalled; do
    (
      cd "$work/run"
      ulimit -v "$max_kib"
      exec env SSL_CERT_FILE="$work/ca.pem" DSN_BASE_URL=https://127.0.0.1:8443 \
        HORIZONS_BASE_URL=http://127.0.0.1:9 MISSIONS_CONFIG_URL= ORRERY_TEST_PERIOD_DIVISOR=15 \
        "$program"
    ) > "$work/kiosk.log" 2>&1 &
    kiosk=$!
    pids+=($kiosk)
    for _ in $(seq 100); do curl -sf -o /dev/null http://127.0.0.1:3000/api/health && break; sleep 0.05; done
    [ "$display" = stalled ] && stalled_display
    # How long a plain request waits meanwhile (the slowest of one a second).
    slowest=0
    for _ in $(seq "$seconds"); do
      sleep 1
      kill -0 "$kiosk" 2>/dev/null || break
      t=$(curl -s -o /dev/null -m 30 -w '%{time_total}' http://127.0.0.1:3000/api/health || echo 30)
      slowest=$(awk -v a="$slowest" -v b="$t" 'BEGIN {print (b > a ? b : a)}')
    done
    if kill -0 "$kiosk" 2>/dev/null; then
      echo "dsn_${name}_display_${display}_peak_rss $(kib "$kiosk" VmHWM) KiB"
      echo "dsn_${name}_display_${display}_rss_at_end $(kib "$kiosk" VmRSS) KiB"
      kill "$kiosk"
    else
      echo "dsn_${name}_display_${display}_ended_early (see below)"
    fi
    wait "$kiosk" 2>/dev/null || true
    echo "dsn_${name}_display_${display}_slowest_health_answer ${slowest} s"
    echo "dsn_${name}_display_${display}_polls_ok $(grep -c 'DSN update' "$work/kiosk.log" || true)"
    echo "dsn_${name}_display_${display}_polls_failed $(grep -c 'DSN poll failed' "$work/kiosk.log" || true)"
    grep -m1 -E 'DSN poll failed|terminate|what\(\)|bad_alloc' "$work/kiosk.log" | cut -c1-200 >&2 || true
    for p in "${pids[@]:1}"; do kill "$p" 2>/dev/null || true; done
    pids=("${pids[0]}")
  done
done
