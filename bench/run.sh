#!/usr/bin/env bash
# Builds in Release and prints one figure per line as "name value unit":
# requests per second of the kiosk and of nginx serving the same bytes
# (/api/missions and a 20 KB static file) and their ratio, in two set-ups:
#   pinned  kiosk and nginx (one worker) on CPU 0, wrk (one thread) on CPU 1
#   shared  both servers and wrk on all CPUs, nginx with one worker per CPU
# Each figure is the median of BENCH_ROUNDS rounds (at least 7) in which the
# two servers take turns, the first of each round alternating. Then the
# kiosk's peak RSS and the micro-benchmarks (skipped with BENCH_HTTP_ONLY=1).
# Runs in a private network namespace, so port 3000 and the loopback traffic
# stay private. BENCH_BUILD names a Release build to use instead of building.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

if [ -z "${ORRERY_BENCH_IN_NETNS:-}" ]; then
  if [ -z "${BENCH_BUILD:-}" ]; then
    "$root/scripts/install-deps.sh" --bench >&2
    cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DORRERY_BUILD_TESTS=OFF -DORRERY_BUILD_BENCH=ON >&2
    cmake --build "$root/build-bench" >&2
  fi
  exec env ORRERY_BENCH_IN_NETNS=1 unshare --net bash -c 'ip link set lo up && exec "$0"' "$0"
fi

build="${BENCH_BUILD:-$root/build-bench}"
duration="${BENCH_SECONDS:-5}"
rounds="${BENCH_ROUNDS:-7}"
[ "$rounds" -lt 7 ] && rounds=7
connections="${BENCH_CONNECTIONS:-64}"
cpus="$(nproc)"
work="$(mktemp -d)"
chmod 755 "$work"  # nginx's workers run as nobody
kiosk_pid="" nginx_pid=""
stop_servers() {
  if [ -n "$kiosk_pid" ]; then kill "$kiosk_pid" 2>/dev/null || true; wait "$kiosk_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  kiosk_pid="" nginx_pid=""
}
cleanup() { stop_servers; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/frontend/dist" "$work/nginx/api" "$work/nginx/logs"
head -c 20480 /dev/urandom > "$work/frontend/dist/file20k.bin"
cp "$work/frontend/dist/file20k.bin" "$work/nginx/file20k.bin"

# start_servers <cpu list for taskset, or ""> <nginx workers>
start_servers() {
  local pin="$1" workers="$2" run=()
  [ -n "$pin" ] && run=(taskset -c "$pin")
  (cd "$work" && ORRERY_LOG=warn exec "${run[@]}" "$build/pi-kiosk/orrery_pi_kiosk" > "$work/kiosk.log" 2>&1) &
  kiosk_pid=$!
  for _ in $(seq 200); do
    curl -sf -o "$work/nginx/api/missions" http://127.0.0.1:3000/api/missions && break
    sleep 0.05
  done
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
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
  "${run[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -sf -o /dev/null http://127.0.0.1:8080/file20k.bin && break
    sleep 0.05
  done
  # Same bytes from both.
  local p
  for p in /api/missions /file20k.bin; do
    cmp -s <(curl -s "http://127.0.0.1:3000$p") <(curl -s "http://127.0.0.1:8080$p") ||
      { echo "kiosk and nginx answer $p with different bytes" >&2; exit 1; }
  done
}

# rps <wrk cpu list or ""> <wrk threads> <url> [seconds]
rps() {
  local run=()
  [ -n "$1" ] && run=(taskset -c "$1")
  "${run[@]}" wrk -t"$2" -c"$connections" -d"${4:-$duration}s" "$3" | awk '/Requests\/sec/ {print $2}'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# measure <set-up name> <wrk cpus> <wrk threads>
measure() {
  local setup="$1" wrk_cpus="$2" wrk_threads="$3" path name r k n
  for path in /api/missions /file20k.bin; do
    name=$([ "$path" = /api/missions ] && echo api_missions || echo static_20k)
    : > "$work/k" ; : > "$work/n"
    # One warm-up each, not counted.
    rps "$wrk_cpus" "$wrk_threads" "http://127.0.0.1:3000$path" 1 > /dev/null
    rps "$wrk_cpus" "$wrk_threads" "http://127.0.0.1:8080$path" 1 > /dev/null
    for r in $(seq "$rounds"); do
      if [ $((r % 2)) -eq 1 ]; then
        rps "$wrk_cpus" "$wrk_threads" "http://127.0.0.1:3000$path" >> "$work/k"
        rps "$wrk_cpus" "$wrk_threads" "http://127.0.0.1:8080$path" >> "$work/n"
      else
        rps "$wrk_cpus" "$wrk_threads" "http://127.0.0.1:8080$path" >> "$work/n"
        rps "$wrk_cpus" "$wrk_threads" "http://127.0.0.1:3000$path" >> "$work/k"
      fi
    done
    k=$(median < "$work/k"); n=$(median < "$work/n")
    echo "${setup}_kiosk_${name}_rps $k req/s"
    echo "${setup}_nginx_${name}_rps $n req/s"
    echo "${setup}_${name}_ratio $(ratio "$k" "$n") x"
    echo "${setup}_kiosk_${name}_rounds $(paste -sd, "$work/k") req/s"
    echo "${setup}_nginx_${name}_rounds $(paste -sd, "$work/n") req/s"
  done
}

if [ "$cpus" -ge 2 ]; then
  start_servers 0 1
  measure pinned 1 1
  stop_servers
fi
start_servers "" "$cpus"
measure shared "" 2
echo "kiosk_peak_rss $(awk '/VmHWM/ {print $2}' "/proc/$kiosk_pid/status") KiB"
echo "missions_json_bytes $(stat -c %s "$work/nginx/api/missions") bytes"
stop_servers

[ -n "${BENCH_HTTP_ONLY:-}" ] && exit 0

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
