#!/usr/bin/env bash
# shellcheck disable=SC2016 # the snippets in single quotes run in the fakes' shell
# The display watcher (packaging/orrery-kiosk-display/watch and
# watch-rules.sh) against a fake clock, a fake server answer and a fake
# systemctl: when it restarts the display and when it leaves it alone, the
# back-off and its reset, the settings, and DISPLAY_WATCH=off. Needs no
# systemd and no server. Ends with "N passed, M failed".
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
pkg="$root/packaging/orrery-kiosk-display"

passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok    $1"; }
bad() { failed=$((failed + 1)); echo "FAIL  $1"; [ -z "${2:-}" ] || printf '%s\n' "$2" | sed 's/^/      /'; }

FAKE="$(mktemp -d)"
export FAKE
trap 'rm -rf "$FAKE"' EXIT

# The fakes, as shell functions that the rules call instead of the real
# commands (no program started per call: the sequences below run hundreds of
# steps). The fake state: at SECONDS sets the clock; server UPTIME AGE the
# health answer (AGE a number or null), server down / server 404 a server
# that does not answer or answers 404; display STATE SINCE the unit's state
# and when it became active. Every URL asked for goes to the file "urls",
# the clock time of every restart to "restarts".
cat >"$FAKE/fakes.sh" <<'SH'
fake_health=down fake_state=inactive fake_entered=0
at() { echo "$1.42 17.00" >"$FAKE/uptime"; }
server() {
	case "$1" in
	down | 404) fake_health=$1 ;;
	*) fake_health="{\"version\":\"0.1.0\",\"uptime_seconds\":$1,\"clock_synchronised\":true,\"dsn_snapshot_age_seconds\":null,\"trajectories_age_seconds\":null,\"catalogue_age_seconds\":$1,\"displays_connected\":1,\"display_heartbeat_age_seconds\":3.5,\"local_display_heartbeat_age_seconds\":$2}" ;;
	esac
}
display() { fake_state=$1 fake_entered="${2}000000"; }
curl() {
	for arg; do url=$arg; done
	echo "$url" >>"$FAKE/urls"
	case "$fake_health" in
	down) echo "curl: (7) Failed to connect to 127.0.0.1 port 3000" >&2; return 7 ;;
	404) echo "curl: (22) The requested URL returned error: 404" >&2; return 22 ;;
	esac
	printf '%s' "$fake_health"
}
systemctl() {
	case "$*" in
	"show -p ActiveState -p ActiveEnterTimestampMonotonic orrery-kiosk-display.service")
		printf 'ActiveEnterTimestampMonotonic=%s\nActiveState=%s\n' "$fake_entered" "$fake_state" ;;
	"--no-block try-restart orrery-kiosk-display.service")
		read -r clock _ <"$FAKE/uptime"
		echo "${clock%%.*}" >>"$FAKE/restarts"
		fake_entered="${clock%%.*}000000" ;;
	*) echo "unexpected: systemctl $*" >>"$FAKE/restarts"; return 1 ;;
	esac
}
# steps FROM TO: one step every 5 s of fake time; "scene" changes the world first.
scene() { :; }
steps() {
	t=$1
	while [ "$t" -le "$2" ]; do
		at "$t"
		scene "$t"
		watch_step
		t=$((t + 5))
	done
}
SH

# rules SCRIPT: runs SCRIPT under /bin/sh (dash on Debian, the service's
# shell) with the rules, the fakes and a stale time of 60 s; the log goes to
# the file "log".
rules() {
  sh -c '. "$FAKE/fakes.sh"; . "$1"; watch_clock="$FAKE/uptime"; stale=60; eval "$2"' sh "$pkg/watch-rules.sh" "$1" \
    >>"$FAKE/log"
}
reset_fakes() { rm -f "$FAKE/restarts" "$FAKE/urls" "$FAKE/log"; }
restarts() { tr '\n' ' ' 2>/dev/null <"$FAKE/restarts" | sed 's/ $//'; }

# --- One look, stale time 60 s: restart or not, and why ------------------------
# name | server uptime | local heartbeat age | display state | display up for | restart? | the one log line says (empty: no line)
cases=(
  "fresh heartbeat|500.0|12.5|active|400|no|"
  "heartbeat in exponent form (2.5e-06 s)|500.0|2.5e-06|active|400|no|"
  "heartbeat exactly the stale time old|500.0|60.0|active|400|no|"
  "heartbeat 61 s old|500.0|61.0|active|400|yes|last reported 61 s ago"
  "stale heartbeat|500.0|75.25|active|400|yes|last reported 75 s ago"
  "no heartbeat, server up 30 s|30.5|null|active|400|no|"
  "no heartbeat, server up 500 s|500.0|null|active|400|yes|since the server started 500 s ago"
  "stale heartbeat, display up only 45 s|500.0|75.0|active|45|no|"
  "stale heartbeat, display stopped|500.0|75.0|inactive|0|no|"
  "stale heartbeat, display being started|500.0|75.0|activating|400|no|"
  "server down|down||active|400|no|does not answer"
  "server answers 404 (an older server)|404||active|400|no|does not answer"
  "answer without the local heartbeat|500.0|missing|active|400|no|unexpected answer"
)
asked=""
for row in "${cases[@]}"; do
  IFS='|' read -r name up age state active want says <<<"$row"
  reset_fakes
  case "$age" in
    missing) health='fake_health={\"uptime_seconds\":500.0}' ;;
    '') health="server $up" ;;
    *) health="server $up $age" ;;
  esac
  rules "$health; display $state $((10000 - active)); steps 10000 10000"
  got=no
  [ -z "$(restarts)" ] || got=yes
  log="$(cat "$FAKE/log" 2>/dev/null)"
  # One line saying why, or none at all.
  if [ -z "$says" ]; then said="$([ -z "$log" ] && echo yes)"
  else said="$([ "$(wc -l <<<"$log")" -eq 1 ] && grep -qF "$says" <<<"$log" && echo yes)"; fi
  if [ "$got" = "$want" ] && [ "$said" = yes ] &&
     { [ "$want" = no ] || grep -q 'WARN .*restarting orrery-kiosk-display.service' <<<"$log"; }; then
    ok "$name: restart $want"
  else bad "$name: restart $want" "restarted: $got ($(restarts)); log: ${log:-nothing}"; fi
  asked+="$(cat "$FAKE/urls")"$'\n'
done
if [ "$(sort -u <<<"$asked" | sed '/^$/d')" = http://127.0.0.1:3000/api/health ]; then
  ok "the only URL asked is http://127.0.0.1:3000/api/health"
else bad "the only URL asked is http://127.0.0.1:3000/api/health" "$(sort -u <<<"$asked")"; fi

# --- When the next look comes ---------------------------------------------------
# Every 5 s, but just after a report that nears the stale time (60 s) turns
# stale: its restart comes within a second or two of the stale time, not 5.
# heartbeat age | seconds to the next look
for row in "12.5|5" "55.0|5" "57.9|4" "59.0|2" "60.0|1" "75.0|5" "null|5" "down|5"; do
  IFS='|' read -r age want <<<"$row"
  reset_fakes
  case "$age" in down) health="server down" ;; *) health="server 500.0 $age" ;; esac
  rules "$health; display active 9000; at 10000; watch_step; echo \$look_in >\"\$FAKE/look\""
  got="$(cat "$FAKE/look")"
  if [ "$got" = "$want" ]; then ok "next look $want s after a look at heartbeat age $age"
  else bad "next look $want s after a look at heartbeat age $age" "got: $got"; fi
done

# --- A page that never renders: the back-off ------------------------------------
# The display restarts and comes up, the page never reports. The first wait
# is the stale time (the display must be up longer than that), then 120,
# 240, 480 and at most 900 s; one log line per restart and nothing else.
reset_fakes
rules 'server 5000.0 null; display active 900; steps 1000 4800'
want="1000 1065 1185 1425 1905 2805 3705 4605"
if [ "$(restarts)" = "$want" ]; then ok "back-off: restarts 65, 120, 240, 480, 900, 900 s apart"
else bad "back-off: restarts 65, 120, 240, 480, 900, 900 s apart" "at: $(restarts); wanted: $want"; fi
lines="$(wc -l <"$FAKE/log")" restarted="$(grep -c 'restarting orrery-kiosk-display.service: no report from the page' "$FAKE/log")"
if [ "$lines" -eq 8 ] && [ "$restarted" -eq 8 ]; then ok "back-off: one log line per restart, saying why"
else bad "back-off: one log line per restart, saying why" "$(cat "$FAKE/log")"; fi
bad_lines="$(grep -Ev '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z (INFO|WARN|ERROR) orrery_kiosk_display_watch: ' "$FAKE/log")"
if [ -z "$bad_lines" ]; then ok "log lines: <UTC time> <LEVEL> orrery_kiosk_display_watch: <message>"
else bad "log lines: <UTC time> <LEVEL> orrery_kiosk_display_watch: <message>" "$bad_lines"; fi

# --- A fresh heartbeat resets the back-off --------------------------------------
# Restarts at 1000, 1065, 1185, 1425 (the next would wait 480 s); at 1500 the
# page reports, from 1505 on it is stale again: the display is restarted at
# once (it has been up 80 s) and the next wait is 60 s again.
reset_fakes
rules 'display active 900
  scene() { if [ "$1" -eq 1500 ]; then server 5000.0 4.0; else server 5000.0 70.0; fi; }
  steps 1000 1600'
want="1000 1065 1185 1425 1505 1570"
if [ "$(restarts)" = "$want" ] && [ "$(grep -c 'back-off is reset' "$FAKE/log")" -eq 1 ]; then
  ok "a fresh heartbeat resets the back-off (logged once)"
else bad "a fresh heartbeat resets the back-off (logged once)" "at: $(restarts); wanted: $want
$(grep -v restarting "$FAKE/log")"; fi

# --- The server goes away and comes back ----------------------------------------
# Stale heartbeat and an old display throughout; the server is down from 1100
# to 1300: no restart meanwhile, one line when it stops answering and one
# when it answers again; afterwards the rules apply again.
reset_fakes
rules 'display active 0
  scene() { if [ "$1" -le 1300 ]; then server down; else server 5000.0 null; fi; }
  steps 1100 1305'
if [ "$(restarts)" = 1305 ] && [ "$(grep -c 'does not answer' "$FAKE/log")" -eq 1 ] &&
   [ "$(grep -c 'answers .* again' "$FAKE/log")" -eq 1 ]; then
  ok "server down: the display is left alone, two log lines in all"
else bad "server down: the display is left alone, two log lines in all" "at: $(restarts)
$(cat "$FAKE/log")"; fi

# --- Settings --------------------------------------------------------------------
# DISPLAY_WATCH | DISPLAY_WATCH_STALE_SECONDS | watching? | stale time | a warning?
settings=(
  "unset|unset|yes|60|no"
  "off||no|60|no"
  "on|90|yes|90|no"
  "Off||yes|60|yes"
  "|090|yes|90|no"
  "|5|yes|20|yes"
  "|0|yes|20|yes"
  "|1m|yes|60|yes"
  "|99999999999999999999|yes|60|yes"
)
for row in "${settings[@]}"; do
  IFS='|' read -r w s want_on want_stale want_warn <<<"$row"
  got="$(
    unset DISPLAY_WATCH DISPLAY_WATCH_STALE_SECONDS
    [ "$w" = unset ] || export DISPLAY_WATCH="$w"
    [ "$s" = unset ] || export DISPLAY_WATCH_STALE_SECONDS="$s"
    reset_fakes
    rules 'watch_settings; echo "on=$watch_on stale=$stale"'
    warn=no
    grep -q ' WARN ' "$FAKE/log" && warn=yes
    echo "$(tail -1 "$FAKE/log") warn=$warn"
  )"
  if [ "$got" = "on=$want_on stale=$want_stale warn=$want_warn" ]; then
    ok "settings DISPLAY_WATCH=$w DISPLAY_WATCH_STALE_SECONDS=$s: $got"
  else bad "settings DISPLAY_WATCH=$w DISPLAY_WATCH_STALE_SECONDS=$s" "got $got"; fi
done

# --- The service's program ----------------------------------------------------------
# Run as the service runs it, with a stand-in for curl first on PATH that
# records what it is asked and finds no server.
mkdir "$FAKE/bin"
printf '#!/bin/sh\nfor a; do url=$a; done\necho "$url" >>"$FAKE/urls"\nexit 7\n' >"$FAKE/bin/curl"
chmod 755 "$FAKE/bin/curl"
# DISPLAY_WATCH=off: exits at once, with a line, having asked nothing.
reset_fakes
out="$(PATH="$FAKE/bin:$PATH" DISPLAY_WATCH=off timeout 5 "$pkg/watch")"
status=$?
if [ "$status" -eq 0 ] && grep -q 'INFO .*DISPLAY_WATCH=off' <<<"$out" && [ ! -e "$FAKE/urls" ]; then
  ok "DISPLAY_WATCH=off: the program exits 0 at once"
else bad "DISPLAY_WATCH=off: the program exits 0 at once" "status $status, asked: $(cat "$FAKE/urls" 2>/dev/null); $out"; fi
# Otherwise it loops: started from another directory, it finds its rules and
# asks the server at once.
reset_fakes
out="$(cd / && PATH="$FAKE/bin:$PATH" DISPLAY_WATCH_STALE_SECONDS=30 timeout 2 "$pkg/watch" 2>&1)"
if grep -q 'not reported for 30 s' <<<"$out" && grep -q 'does not answer' <<<"$out" &&
   [ "$(sort -u "$FAKE/urls" 2>/dev/null)" = http://127.0.0.1:3000/api/health ]; then
  ok "the program runs the rules in a loop"
else bad "the program runs the rules in a loop" "$out"; fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
