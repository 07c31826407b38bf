#!/usr/bin/env bash
# shellcheck disable=SC2016 # the snippets in single quotes run in the rules' shell
# The TV's power over HDMI-CEC (packaging/orrery-kiosk-display/cec and
# cec-rules.sh) against stand-ins for cec-ctl and for the server's
# /api/display: which commands go out at which change of the screen hours and
# when, a command that hangs, failures logged once per kind, the settings and
# DISPLAY_CEC=off. Needs no CEC device, no systemd and no server. Ends with
# "N passed, M failed".
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
pkg="$root/packaging/orrery-kiosk-display"

passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok    $1"; }
bad() { failed=$((failed + 1)); echo "FAIL  $1"; [ -z "${2:-}" ] || printf '%s\n' "$2" | sed 's/^/      /'; }

FAKE="$(mktemp -d)"
export FAKE
trap 'rm -rf "$FAKE"' EXIT
mkdir "$FAKE/bin"

# The server: the file "answer" when there is one, else the screen hours of
# the file "hours" on the real clock, one "EPOCH on|off" line per change in
# order; the file "down" makes it not answer.
cat >"$FAKE/bin/curl" <<'SH'
#!/bin/sh
[ ! -e "$FAKE/down" ] || { echo "curl: (7) Failed to connect to 127.0.0.1 port 3000" >&2; exit 7; }
if [ -e "$FAKE/answer" ]; then cat "$FAKE/answer"; exit 0; fi
now=$(date +%s) on=true next=null
while read -r at state; do
	if [ "$at" -le "$now" ]; then
		[ "$state" = on ] && on=true || on=false
	else
		next="\"$(date -u -d "@$at" +%Y-%m-%dT%H:%M:%SZ)\""
		break
	fi
done <"$FAKE/hours"
printf '{"screen_on":%s,"next_change":%s,"schedule":"07:00-23:00"}' "$on" "$next"
SH
# cec-ctl: each call's time and arguments go to "calls". --playback reports
# the physical address of the file "phys" (1.0.0.0 without one). A call whose
# arguments match the pattern in "hang" hangs; one that matches "fail" fails.
cat >"$FAKE/bin/cec-ctl" <<'SH'
#!/bin/sh
echo "$(date +%s.%N) $*" >>"$FAKE/calls"
if [ -e "$FAKE/hang" ] && printf '%s' "$*" | grep -q -- "$(cat "$FAKE/hang")"; then exec sleep 60; fi
if [ -e "$FAKE/fail" ] && printf '%s' "$*" | grep -q -- "$(cat "$FAKE/fail")"; then
	echo "Transmit failed: Not acknowledged" >&2
	exit 1
fi
case "$*" in *--playback*)
	printf 'Driver Info:\n\tDriver Name                : vc4_hdmi\n'
	printf '\tPhysical Address           : %s\n' "$(cat "$FAKE/phys" 2>/dev/null || echo 1.0.0.0)" ;;
esac
SH
chmod 755 "$FAKE/bin/curl" "$FAKE/bin/cec-ctl"
# A PATH with everything the rules use but cec-ctl.
mkdir "$FAKE/nocec"
for tool in sh date sed head tail tr timeout sleep cat grep; do ln -s "$(command -v "$tool")" "$FAKE/nocec/$tool"; done
ln -s "$FAKE/bin/curl" "$FAKE/nocec/curl"

reset_fakes() {
  rm -f "$FAKE"/{calls,calls.before,log,answer,hours,down,hang,fail,phys}
  : >"$FAKE/cec0"
}
# rules SCRIPT: runs SCRIPT under /bin/sh (dash on Debian, the service's
# shell) with the rules, the stand-ins first on PATH and the device
# $FAKE/cec0; the log goes to the file "log".
rules() {
  PATH="$FAKE/bin:$PATH" DISPLAY_CEC=on DISPLAY_CEC_DEVICE="$FAKE/cec0" \
    sh -c '. "$1"; cec_settings; eval "$2"' sh "$pkg/cec-rules.sh" "$1" >>"$FAKE/log" 2>&1
}
# The calls without their times: "args;args;...".
calls() { cut -d' ' -f2- "$FAKE/calls" 2>/dev/null | sed "s|-d $FAKE/cec0 ||" | tr '\n' ';'; }
# The time of the first call whose arguments are exactly $1 after $2 (epoch s).
call_time() {
  awk -v want="-d $FAKE/cec0 $1" -v after="${2:-0}" \
    '{ t = $1; $1 = ""; sub(/^ /, ""); if ($0 == want && t + 0 >= after + 0) { print t; exit } }' "$FAKE/calls"
}
count() { grep -c -- "$1" "$FAKE/log"; }
wake="--playback;--to 0 --image-view-on;--to 0 --active-source phys-addr=1.0.0.0;"
sleep_="--playback;--to 0 --standby;"

# --- Following the hours on the real clock ----------------------------------------
# On at the start, off 3 s later, on again 3 s after that: the state found at
# start is applied, then each change at its time (never before it, and before
# the next one), each as one log line. The program runs 5 s past the last
# change, so a busy machine has time to catch up.
reset_fakes
t0=$(($(date +%s) + 1))
printf '0 on\n%s off\n%s on\n' $((t0 + 3)) $((t0 + 6)) >"$FAKE/hours"
PATH="$FAKE/bin:$PATH" DISPLAY_CEC=on DISPLAY_CEC_DEVICE="$FAKE/cec0" timeout 12 "$pkg/cec" >>"$FAKE/log" 2>&1
if [ "$(calls)" = "$wake$sleep_$wake" ]; then ok "at start, at the end and at the start of the hours: $(calls)"
else bad "the commands at start, at the end and at the start of the hours" "got: $(calls)
wanted: $wake$sleep_$wake"; fi
standby_at="$(call_time "--to 0 --standby")"
wake_at="$(call_time "--to 0 --image-view-on" $((t0 + 3)))"
echo "info  calls (seconds after the start of the test's hours, then the arguments):"
awk -v t0="$t0" '{ $1 = sprintf("%+.2f", $1 - t0); print "        " $0 }' "$FAKE/calls" | sed "s|-d $FAKE/cec0|-d DEVICE|"
if awk -v s="${standby_at:-0}" -v w="${wake_at:-0}" -v t="$t0" \
  'BEGIN { exit !(s >= t + 3 && s < t + 6 && w >= t + 6 && w < t + 11) }'; then
  ok "standby at the end of the hours, wake at their start (never early)"
else bad "standby at the end of the hours, wake at their start (never early)" \
  "standby at ${standby_at:-never}, wake at ${wake_at:-never}, hours end at $((t0 + 3)) and begin at $((t0 + 6))"; fi
if [ "$(count 'INFO .*the TV was sent to standby')" -eq 1 ] && [ "$(count 'INFO .*the TV was woken, this machine (1.0.0.0)')" -eq 2 ] &&
   [ "$(count ' WARN \| ERROR ')" -eq 0 ]; then ok "one log line per change, no warning"
else bad "one log line per change, no warning" "$(cat "$FAKE/log")"; fi
bad_lines="$(grep -Ev '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z (INFO|WARN|ERROR) orrery_kiosk_display_cec: ' "$FAKE/log")"
if [ -z "$bad_lines" ]; then ok "log lines: <UTC time> <LEVEL> orrery_kiosk_display_cec: <message>"
else bad "log lines: <UTC time> <LEVEL> orrery_kiosk_display_cec: <message>" "$bad_lines"; fi

# --- A command that hangs ------------------------------------------------------------
# The standby hangs: it is given up after 5 s with one warning, and the start
# of the next hours is still applied on time. The stand-in notes its start
# after `timeout` started it (a fork and two execs later, longer on a busy
# machine), so the wait it sees may be under 5 s; a second less still tells
# the 5 s limit from none or a short one.
reset_fakes
printf '%s' --standby >"$FAKE/hang"
t0=$(($(date +%s) + 1))
printf '0 off\n%s on\n' $((t0 + 8)) >"$FAKE/hours"
PATH="$FAKE/bin:$PATH" DISPLAY_CEC=on DISPLAY_CEC_DEVICE="$FAKE/cec0" timeout 14 "$pkg/cec" >>"$FAKE/log" 2>&1
standby_at="$(call_time "--to 0 --standby")"
given_up_at="$(sed -n 's/^\([^ ]*\) WARN .*gave no answer within 5 s.*/\1/p' "$FAKE/log" | head -1)"
given_up_at="$([ -z "$given_up_at" ] || date -d "$given_up_at" +%s.%N)"
wake_at="$(call_time "--to 0 --image-view-on")"
echo "info  the standby hung from $(awk -v s="${standby_at:-0}" -v t="$t0" 'BEGIN { printf "%+.2f", s - t }') s, given up at $(awk -v s="${given_up_at:-0}" -v t="$t0" 'BEGIN { printf "%+.2f", s - t }') s; woken at $(awk -v s="${wake_at:-0}" -v t="$t0" 'BEGIN { printf "%+.2f", s - t }') s (hours begin at +8)"
if [ "$(count 'gave no answer within 5 s')" -eq 1 ] &&
   awk -v s="${standby_at:-0}" -v g="${given_up_at:-0}" 'BEGIN { exit !(g - s >= 4 && g - s < 10) }'; then
  ok "a hanging cec-ctl is given up after 5 s, with one warning"
else bad "a hanging cec-ctl is given up after 5 s, with one warning" "$(cat "$FAKE/log")"; fi
if [ "$(calls)" = "$sleep_$wake" ] && awk -v w="${wake_at:-0}" -v t="$t0" 'BEGIN { exit !(w >= t + 8) }'; then
  ok "after the hang the start of the hours is applied: $(calls)"
else bad "after the hang the start of the hours is applied" "calls: $(calls)
$(cat "$FAKE/log")"; fi

# --- Failures: told once per kind, not at every look ---------------------------------
# Each case: a world, then looks at answers that switch on, off, on, off; the
# warning appears once. Where the world then comes right, one line says so
# and the next change goes out.
on='{"screen_on":true,"next_change":"2026-06-16T07:00:00Z","schedule":"07:00-23:00"}'
off='{"screen_on":false,"next_change":"2026-06-16T21:00:00Z","schedule":"07:00-23:00"}'
printf '%s\n' "$on" >"$FAKE/on.json"
printf '%s\n' "$off" >"$FAKE/off.json"
looks='for s in on off on off; do cp "$FAKE/$s.json" "$FAKE/answer"; cec_look; done; cp "$FAKE/calls" "$FAKE/calls.before" 2>/dev/null || :'
# name | setup (bash) | the warning | cec-ctl calls | after: setup, then one look at "on" | the line then
failures=(
  "no CEC device|rm \"\$FAKE/cec0\"|WARN .*no HDMI-CEC device||: >\"\$FAKE/cec0\"|INFO .*device .* is there again"
  "cec-ctl not installed|nocec=1|WARN .*cec-ctl is not installed (apt install v4l-utils)|||"
  "the TV does not acknowledge|printf %s --to >\"\$FAKE/fail\"|WARN .*cec-ctl .*failed with status 1 (Transmit failed: Not acknowledged)|$wake$sleep_$wake$sleep_||"
  "the server does not answer|: >\"\$FAKE/down\"|WARN .*the server does not answer http://127.0.0.1:3000/api/display||rm \"\$FAKE/down\"|INFO .*the server answers .* again"
  "no TV on the HDMI output (f.f.f.f)|echo f.f.f.f >\"\$FAKE/phys\"|WARN .*no physical address|--playback;--to 0 --image-view-on;$sleep_--playback;--to 0 --image-view-on;$sleep_||"
)
for row in "${failures[@]}"; do
  IFS='|' read -r name setup warning want_calls after after_line <<<"$row"
  reset_fakes
  nocec=""
  eval "$setup"
  script="$looks"
  [ -z "$after" ] || script+="; $after; cp \"\$FAKE/on.json\" \"\$FAKE/answer\"; cec_look"
  if [ -n "$nocec" ]; then
    PATH="$FAKE/nocec" DISPLAY_CEC=on DISPLAY_CEC_DEVICE="$FAKE/cec0" \
      "$FAKE/nocec/sh" -c '. "$1"; cec_settings; eval "$2"' sh "$pkg/cec-rules.sh" "$script" >>"$FAKE/log" 2>&1
  else rules "$script"; fi
  got_calls="$(cut -d' ' -f2- "$FAKE/calls.before" 2>/dev/null | sed "s|-d $FAKE/cec0 ||" | tr '\n' ';')"
  if [ "$(count "$warning")" -eq 1 ] && [ "$got_calls" = "$want_calls" ] &&
     { [ -z "$after_line" ] || { [ "$(count "$after_line")" -eq 1 ] && [ "$(calls)" = "$got_calls$wake" ]; }; }; then
    ok "$name: told once over four changes${after_line:+, recovery told once and applied}"
  else bad "$name: told once over four changes" "calls: $(calls)
$(cat "$FAKE/log")"; fi
done

# An adapter not ready at a change is tried again at the next look, with no
# change of hours: the change goes out once it is ready, and only once.
# name | setup | made right
not_ready=(
  "the device appears after the change|rm \"\$FAKE/cec0\"|: >\"\$FAKE/cec0\"|$wake"
  "the adapter takes no address at first|printf %s --playback >\"\$FAKE/fail\"|rm \"\$FAKE/fail\"|--playback;$wake"
)
for row in "${not_ready[@]}"; do
  IFS='|' read -r name setup fix want_calls <<<"$row"
  reset_fakes
  eval "$setup"
  rules "cp \"\$FAKE/on.json\" \"\$FAKE/answer\"; cec_look; $fix; cec_look; cec_look"
  if [ "$(calls)" = "$want_calls" ]; then ok "$name: the change goes out at the next look"
  else bad "$name: the change goes out at the next look" "calls: $(calls)
$(cat "$FAKE/log")"; fi
done

# --- Settings ---------------------------------------------------------------------------
# DISPLAY_CEC | DISPLAY_CEC_DEVICE | switching? | device | a warning?
settings=(
  "unset|unset|no|/dev/cec0|no"
  "off||no|/dev/cec0|no"
  "on||yes|/dev/cec0|no"
  "on|/dev/cec1|yes|/dev/cec1|no"
  "On||no|/dev/cec0|yes"
  "yes||no|/dev/cec0|yes"
)
for row in "${settings[@]}"; do
  IFS='|' read -r c dev want_on want_dev want_warn <<<"$row"
  got="$(
    unset DISPLAY_CEC DISPLAY_CEC_DEVICE
    [ "$c" = unset ] || export DISPLAY_CEC="$c"
    [ "$dev" = unset ] || export DISPLAY_CEC_DEVICE="$dev"
    sh -c '. "$1"; cec_settings; echo "on=$cec_on device=$cec_device"' sh "$pkg/cec-rules.sh" 2>&1 >"$FAKE/out"
    out="$(cat "$FAKE/out")"
    warn=no
    grep -q ' WARN ' <<<"$out" && warn=yes
    echo "$(tail -1 <<<"$out") warn=$warn"
  )"
  if [ "$got" = "on=$want_on device=$want_dev warn=$want_warn" ]; then ok "settings DISPLAY_CEC=$c DISPLAY_CEC_DEVICE=$dev: $got"
  else bad "settings DISPLAY_CEC=$c DISPLAY_CEC_DEVICE=$dev" "got $got"; fi
done

# --- The service's program: off by default ---------------------------------------------
reset_fakes
out="$(env -u DISPLAY_CEC PATH="$FAKE/bin:$PATH" timeout 5 "$pkg/cec" 2>&1)"
status=$?
if [ "$status" -eq 0 ] && grep -q 'INFO .*DISPLAY_CEC is not on' <<<"$out" && [ ! -e "$FAKE/calls" ]; then
  ok "DISPLAY_CEC unset: the program exits 0 at once, having sent nothing"
else bad "DISPLAY_CEC unset: the program exits 0 at once, having sent nothing" "status $status; $out"; fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
