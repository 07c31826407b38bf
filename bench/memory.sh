#!/usr/bin/env bash
# Memory of the running program under load and after it, as "name value
# unit": RSS, RssAnon and RssFile when idle, at the peak of each load and
# BENCH_SETTLE seconds (default 60) after it, and how long RssAnon took to
# come back within 1 MiB of idle. Loads, one after another:
#   requests     1,000,000 keep-alive GET /api/missions (wrk, 64 connections)
#   connections  2,000 connections open at once, one request each, dropped
#   websocket    1,000 WebSocket clients on /ws/dsn at once, then gone
# Runs in a private network namespace. BENCH_BUILD names a Release build
# (with -DORRERY_BUILD_BENCH=ON) to use; default: build/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -z "${ORRERY_BENCH_IN_NETNS:-}" ]; then
  exec env ORRERY_BENCH_IN_NETNS=1 unshare --net bash -c 'ip link set lo up && exec "$0"' "$0"
fi
build="${BENCH_BUILD:-$root/build}"
settle="${BENCH_SETTLE:-60}"
work="$(mktemp -d)"
kiosk_pid="" sampler_pid=""
cleanup() {
  [ -n "$sampler_pid" ] && kill "$sampler_pid" 2>/dev/null || true
  [ -n "$kiosk_pid" ] && kill "$kiosk_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/frontend/dist"
echo '<!doctype html>' > "$work/frontend/dist/index.html"
ulimit -n 8192

(cd "$work" && ORRERY_LOG=warn exec "$build/pi-kiosk/orrery_pi_kiosk" > "$work/kiosk.log" 2>&1) &
kiosk_pid=$!
for _ in $(seq 200); do curl -sf -o /dev/null http://127.0.0.1:3000/api/missions && break; sleep 0.05; done

# "rss anon file" in KiB
sample() { awk '/^VmRSS/ {r=$2} /^RssAnon/ {a=$2} /^RssFile/ {f=$2} END {print r, a, f}' "/proc/$kiosk_pid/status"; }
# Largest of each column of the samples in $1.
peak() { awk '$1>r {r=$1} $2>a {a=$2} $3>f {f=$3} END {print r, a, f}' "$1"; }

sleep 2
read -r idle_rss idle_anon idle_file < <(sample)
echo "memory_idle_rss $idle_rss KiB"
echo "memory_idle_rss_anon $idle_anon KiB"
echo "memory_idle_rss_file $idle_file KiB"

cat > "$work/limit.lua" <<'LUA'
local n = 0
local limit = tonumber(os.getenv("WRK_LIMIT"))
function response() n = n + 1; if n >= limit then wrk.thread:stop() end end
LUA

# phase <name> <command...>
phase() {
  local name="$1"; shift
  : > "$work/samples"
  (while :; do sample >> "$work/samples"; sleep 0.1; done) &
  sampler_pid=$!
  "$@" > "$work/load.out" 2>&1 || true
  kill "$sampler_pid"; wait "$sampler_pid" 2>/dev/null || true; sampler_pid=""
  sample >> "$work/samples"
  read -r rss anon file < <(peak "$work/samples")
  echo "memory_${name}_peak_rss $rss KiB"
  echo "memory_${name}_peak_rss_anon $anon KiB"
  echo "memory_${name}_peak_rss_file $file KiB"
  local back="" t=0
  while [ "$t" -lt "$settle" ]; do
    read -r rss anon file < <(sample)
    if [ -z "$back" ] && [ $((anon - idle_anon)) -le 1024 ]; then back=$t; fi
    sleep 1; t=$((t + 1))
  done
  read -r rss anon file < <(sample)
  echo "memory_${name}_after_rss $rss KiB"
  echo "memory_${name}_after_rss_anon $anon KiB"
  echo "memory_${name}_after_rss_file $file KiB"
  echo "memory_${name}_anon_back_within_1mib_after ${back:-never} s"
}

phase requests env WRK_LIMIT=500000 wrk -t2 -c64 -d120s -s "$work/limit.lua" http://127.0.0.1:3000/api/missions
phase connections "$build/bench/clients" 3000 http 2000
phase websocket "$build/bench/clients" 3000 websocket 1000
grep -E "^clients_" "$work/load.out" >&2 || true
