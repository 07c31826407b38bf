#!/usr/bin/env bash
# Builds in Release and prints one figure per line as "name value unit":
# requests per second of the kiosk and of nginx serving the same bytes
# (/api/missions and a 20 KB static file), their ratio, the kiosk's peak RSS,
# and the micro-benchmarks. Runs in a private network namespace, so port 3000
# and the loopback traffic stay private.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

if [ -z "${ORRERY_BENCH_IN_NETNS:-}" ]; then
  "$root/scripts/install-deps.sh" --bench >&2
  cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DORRERY_BUILD_TESTS=OFF -DORRERY_BUILD_BENCH=ON >&2
  cmake --build "$root/build-bench" >&2
  exec env ORRERY_BENCH_IN_NETNS=1 unshare --net bash -c 'ip link set lo up && exec "$0"' "$0"
fi

build="${BENCH_BUILD:-$root/build-bench}"
duration="${BENCH_SECONDS:-10}"
connections="${BENCH_CONNECTIONS:-64}"
work="$(mktemp -d)"
kiosk_pid="" nginx_pid=""
cleanup() {
  [ -n "$kiosk_pid" ] && kill "$kiosk_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/frontend/dist" "$work/nginx/api" "$work/nginx/logs"
head -c 20480 /dev/urandom > "$work/frontend/dist/file20k.bin"
cp "$work/frontend/dist/file20k.bin" "$work/nginx/file20k.bin"

(cd "$work" && ORRERY_LOG=warn exec "$build/pi-kiosk/orrery_pi_kiosk" > "$work/kiosk.log" 2>&1) &
kiosk_pid=$!
for _ in $(seq 100); do
  curl -sf -o "$work/nginx/api/missions" http://127.0.0.1:3000/api/missions && break
  sleep 0.1
done
kiosk_pid="$(pgrep -f "$build/pi-kiosk/orrery_pi_kiosk" | head -1)"
threads="$(nproc)"; [ "$threads" -lt 2 ] && threads=2

cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/json;
  server {
    listen 127.0.0.1:8080;
    root $work/nginx;
    location / { }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
sleep 0.5

rps() {  # url
  wrk -t2 -c"$connections" -d"${duration}s" "$1" | awk '/Requests\/sec/ {print $2}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

k_api=$(rps http://127.0.0.1:3000/api/missions)
n_api=$(rps http://127.0.0.1:8080/api/missions)
k_file=$(rps http://127.0.0.1:3000/file20k.bin)
n_file=$(rps http://127.0.0.1:8080/file20k.bin)

echo "kiosk_api_missions_rps $k_api req/s"
echo "nginx_api_missions_rps $n_api req/s"
echo "api_missions_ratio $(ratio "$k_api" "$n_api") x"
echo "kiosk_static_20k_rps $k_file req/s"
echo "nginx_static_20k_rps $n_file req/s"
echo "static_20k_ratio $(ratio "$k_file" "$n_file") x"
echo "kiosk_peak_rss $(awk '/VmHWM/ {print $2}' "/proc/$kiosk_pid/status") KiB"
echo "missions_json_bytes $(stat -c %s "$work/nginx/api/missions") bytes"

"$build/bench/ws_fanout" 1000 7
"$build/bench/trajectory_memory"

for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  "$b" --benchmark_format=csv 2>/dev/null | awk -F, -v n="$(basename "$b")" '
    NR > 1 && $1 != "" {
      gsub(/"/, "", $1)
      if ($6 != "") printf "%s/%s %.1f MB/s\n", n, $1, $6 / 1e6
      else printf "%s/%s %.0f ns\n", n, $1, $3
    }'
done
