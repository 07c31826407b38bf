#!/usr/bin/env bash
# The display's launcher (packaging/orrery-kiosk-display/start-display): the
# exact cage and Chromium command and the compositor's environment for each
# setting, with the defaults giving the command the unit ran before the
# settings existed. cage is replaced by a stand-in that records what it was
# given. Ends with "N passed, M failed".
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"

passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok    $1"; }
bad() { failed=$((failed + 1)); echo "FAIL  $1"; [ -z "${2:-}" ] || printf '%s\n' "$2" | sed 's/^/      /'; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The launcher with /usr/bin/cage pointing at the stand-in; the stand-in
# writes its arguments, one per line, then the WLR_ variables it got.
cat >"$work/cage" <<'SH'
#!/bin/sh
printf '%s\n' "$@" >"$OUT"
env | grep -E '^(WLR_|XDG_RUNTIME_DIR=)' | sort >>"$OUT"
SH
chmod 755 "$work/cage"
sed "s|/usr/bin/cage|$work/cage|" "$root/packaging/orrery-kiosk-display/start-display" >"$work/start-display"
chmod 755 "$work/start-display"
grep -q "$work/cage" "$work/start-display" || { echo "FAIL  the launcher runs /usr/bin/cage"; exit 1; }

# The command of the unit before the settings existed, %t/orrery-kiosk-display
# being the runtime directory.
before=(-- /usr/bin/chromium --ozone-platform=wayland --kiosk
  --user-data-dir=/run/orrery-kiosk-display/chromium --no-first-run
  --no-default-browser-check --noerrdialogs --disable-infobars
  --hide-crash-restore-bubble --disable-session-crashed-bubble
  "--disable-features=Translate,TranslateUI" --password-store=basic
  --disable-pinch --overscroll-history-navigation=0)
url=http://localhost:3000/
marker='http://localhost:3000/?marker=1'
# cage's Wayland socket goes to the unit's runtime directory.
rt=XDG_RUNTIME_DIR=/run/orrery-kiosk-display
lines() { printf '%s\n' "$@"; }

# settings (as in /etc/default/orrery-kiosk-display) | what cage gets | a warning?
cases=(
  "|$(lines "${before[@]}" "$url" "$rt")|no"
  "DISPLAY_SOFTWARE_RENDERING=no DISPLAY_URL=|$(lines "${before[@]}" "$url" "$rt")|no"
  "DISPLAY_URL=$marker|$(lines "${before[@]}" "$marker" "$rt")|no"
  "DISPLAY_SOFTWARE_RENDERING=yes DISPLAY_URL=$marker|$(lines "${before[@]}" --disable-gpu "$marker" WLR_NO_HARDWARE_CURSORS=1 WLR_RENDERER=pixman "$rt")|no"
  "DISPLAY_SOFTWARE_RENDERING=YES|$(lines "${before[@]}" "$url" "$rt")|yes"
)
for row in "${cases[@]}"; do
  IFS='|' read -r settings want warn_wanted <<<"${row//$'\n'/$'\x1f'}"
  want="${want//$'\x1f'/$'\n'}"
  rm -f "$work/out"
  read -ra assignments <<<"$settings"
  err="$(env -i PATH=/usr/bin:/bin RUNTIME_DIRECTORY=/run/orrery-kiosk-display OUT="$work/out" "${assignments[@]}" \
    "$work/start-display" 2>&1)"
  got="$(cat "$work/out" 2>/dev/null)"
  warned=no
  grep -q ' WARN orrery_kiosk_display: DISPLAY_SOFTWARE_RENDERING=' <<<"$err" && warned=yes
  if [ "$got" = "$want" ] && [ "$warned" = "$warn_wanted" ]; then ok "settings '${settings:-none}': cage gets the expected command"
  else bad "settings '${settings:-none}': cage gets the expected command" "$(diff <(echo "$want") <(echo "$got"))
$err"; fi
done

# Outside its unit (no RUNTIME_DIRECTORY) it refuses rather than putting the
# profile somewhere else.
rm -f "$work/out"
if ! env -i PATH=/usr/bin:/bin OUT="$work/out" "$work/start-display" 2>/dev/null && [ ! -e "$work/out" ]; then
  ok "without RUNTIME_DIRECTORY it fails and starts nothing"
else bad "without RUNTIME_DIRECTORY it fails and starts nothing"; fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
