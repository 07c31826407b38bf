#!/usr/bin/env bash
# Checks the two packages made by scripts/package.sh: their files, control
# fields, conffiles and maintainer scripts, the units (systemd-analyze verify
# and security), lintian, and that the packaged server, started from its unit's
# working directory inside the unpacked tree, serves the display and the API.
#   check-package.sh SERVER_DEB DISPLAY_DEB
# A program for another architecture runs under $ORRERY_EMULATOR when set
# (e.g. qemu-aarch64-static); without it that check is left out and said so.
# Needs root for the private network namespace. Ends with "N passed, M failed".
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
server_deb="$(realpath "${1:?usage: $0 SERVER_DEB DISPLAY_DEB}")"
display_deb="$(realpath "${2:?usage: $0 SERVER_DEB DISPLAY_DEB}")"

passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok    $1"; }
bad() { failed=$((failed + 1)); echo "FAIL  $1"; [ -z "${2:-}" ] || printf '%s\n' "$2" | sed 's/^/      /'; }
check() { local name="$1"; shift; if "$@"; then ok "$name"; else bad "$name"; fi; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

version="$(sed -n 's/^project([[:alnum:]_]* VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
s="$work/server" d="$work/display"
dpkg-deb -x "$server_deb" "$s" && dpkg-deb -e "$server_deb" "$s/DEBIAN"
dpkg-deb -x "$display_deb" "$d" && dpkg-deb -e "$display_deb" "$d/DEBIAN"
field() { sed -n "s/^$2: //p" "$1/DEBIAN/control"; }
arch="$(field "$s" Architecture)"

# --- The server package -----------------------------------------------------
bin=usr/libexec/orrery-kiosk/orrery_pi_kiosk
for f in "$bin" usr/share/orrery-kiosk/dist/index.html lib/systemd/system/orrery-kiosk.service \
  etc/default/orrery-kiosk usr/share/doc/orrery-kiosk/copyright usr/share/doc/orrery-kiosk/changelog.gz; do
  check "orrery-kiosk holds /$f" test -f "$s/$f"
done
check "the program is executable and stripped" \
  sh -c '[ -x "$1" ] && file -b "$1" | grep -q ", stripped"' sh "$s/$bin"
check "the display in the package is the built one" diff -rq "$root/frontend/dist" "$s/usr/share/orrery-kiosk/dist"
stray="$(cd "$s" && find . -path ./DEBIAN -prune -o ! -type d -print |
  grep -Ev '^\./(usr/libexec/orrery-kiosk/|usr/share/orrery-kiosk/dist/|usr/share/doc/orrery-kiosk/|lib/systemd/system/orrery-kiosk\.service$|etc/default/orrery-kiosk$|usr/share/lintian/overrides/orrery-kiosk$)')"
if [ -z "$stray" ]; then ok "no other files in orrery-kiosk"; else bad "no other files in orrery-kiosk" "$stray"; fi

check "Package: orrery-kiosk" test "$(field "$s" Package)" = orrery-kiosk
check "Version: $version (the CMake project's)" test "$(field "$s" Version)" = "$version"
check "Architecture: $arch" sh -c 'case "$1" in amd64|arm64) true ;; *) false ;; esac' sh "$arch"
check "file name orrery-kiosk_${version}_$arch.deb" test "$(basename "$server_deb")" = "orrery-kiosk_${version}_$arch.deb"
depends="$(field "$s" Depends)"
# has_dep DEPENDS NAME: NAME is one of the packages (or alternatives) named.
has_dep() { tr ',|' '\n\n' <<<"$1" | sed 's/^ *//; s/[ (].*//' | grep -qxF "$2"; }
# Every library the program needs comes from a package named in Depends
# (directly, or through a name that package provides).
triplet="$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)"
missing=""
for lib in $(objdump -p "$s/$bin" | awk '$1 == "NEEDED" { print $2 }'); do
  owner="$(dpkg-query -S "/lib/$triplet/$lib" "/usr/lib/$triplet/$lib" 2>/dev/null | head -1 | cut -d: -f1)"
  named=""
  for n in $owner $(dpkg-query -W -f='${Provides}' "$owner:$arch" 2>/dev/null | tr ',' ' ' | sed 's/([^)]*)//g'); do
    has_dep "$depends" "$n" && named=1
  done
  [ -n "$named" ] || missing+="$lib (${owner:-no installed package has it}) "
done
if [ -z "$missing" ]; then ok "Depends names the package of every needed library"
else bad "Depends names the package of every needed library" "missing: $missing
Depends: $depends"; fi
for p in libc6 libstdc++6 libssl3 ca-certificates; do
  check "Depends has $p" has_dep "$depends" "$p"
done
check "conffiles: /etc/default/orrery-kiosk" test "$(cat "$s/DEBIAN/conffiles" 2>/dev/null)" = /etc/default/orrery-kiosk
# The settings may hold secrets: the package ships them readable by root only.
mode="$(dpkg-deb -c "$server_deb" | awk '$6 == "./etc/default/orrery-kiosk" { print $1, $2 }')"
check "/etc/default/orrery-kiosk ships as -rw------- root/root ($mode)" test "$mode" = "-rw------- root/root"

# The settings file lists every setting of the README, commented out.
settings="$(sed -n '/^## Settings/,/^## /p' "$root/README.md" | grep '^| `' | cut -d'|' -f2 | grep -o '`[A-Z_]*`' | tr -d '`')"
unlisted=""
for v in $settings; do grep -q "^#$v=" "$s/etc/default/orrery-kiosk" || unlisted+="$v "; done
if [ -n "$settings" ] && [ -z "$unlisted" ]; then ok "/etc/default/orrery-kiosk lists every setting ($(wc -w <<<"$settings"))"
else bad "/etc/default/orrery-kiosk lists every setting" "not listed: ${unlisted:-no settings found in README.md}"; fi
check "/etc/default/orrery-kiosk sets nothing" sh -c '! grep -Ev "^[[:space:]]*(#|$)" "$1"' sh "$s/etc/default/orrery-kiosk"

for p in postinst prerm postrm; do
  check "orrery-kiosk $p is valid sh" sh -n "$s/DEBIAN/$p"
done
check "postinst enables and starts the service" sh -c \
  'grep -q "deb-systemd-helper enable .orrery-kiosk.service" "$1" && grep -q "deb-systemd-invoke" "$1"' sh "$s/DEBIAN/postinst"
check "postrm purges the service's state" grep -q "deb-systemd-helper purge 'orrery-kiosk.service'" "$s/DEBIAN/postrm"

# Maintainer scripts run against stand-ins: systemd's tools do nothing (or
# record what they are asked), and the files they touch lie in $fake.
fake="$work/fake-systemd"
mkdir -p "$fake/bin"
for tool in deb-systemd-helper systemctl getent adduser; do printf '#!/bin/sh\nexit 0\n' >"$fake/bin/$tool"; done
printf '#!/bin/sh\necho "$*" >>"%s/calls"\n' "$fake" >"$fake/bin/deb-systemd-invoke"
printf '#!/bin/sh\necho "udevadm $*" >>"%s/calls"\n' "$fake" >"$fake/bin/udevadm"
: >"$fake/udev-control"
chmod +x "$fake/bin/"*
# An upgrade from a package that shipped the settings readable by everyone,
# with the owner's edits in them: the postinst makes them root's alone and
# keeps every byte.
settings="$fake/etc-default-orrery-kiosk"
sed "s|/etc/default/orrery-kiosk|$settings|" "$s/DEBIAN/postinst" >"$fake/server-postinst"
printf 'GITEA_TOKEN=secret\nMISSIONS_CONFIG_URL=https://user:pass@example.invalid/m.json\n' >"$settings"
cp "$settings" "$fake/settings-before"
chmod 0644 "$settings" && chown 1234:1234 "$settings"
PATH="$fake/bin:$PATH" sh "$fake/server-postinst" configure 0.1.0 >/dev/null 2>&1
got="$(stat -c '%a %u:%g' "$settings")"
check "postinst on upgrade makes settings of mode 0644 root's alone, 600 0:0 ($got)" test "$got" = "600 0:0"
check "postinst on upgrade keeps the settings' contents" cmp -s "$settings" "$fake/settings-before"
rm "$settings"
check "postinst without a settings file creates none" sh -c \
  'PATH="$1/bin:$PATH" sh "$1/server-postinst" configure >/dev/null 2>&1 && [ ! -e "$2" ]' sh "$fake" "$settings"

# --- The unit ---------------------------------------------------------------
unit="$s/lib/systemd/system/orrery-kiosk.service"
key() { sed -n "s/^$2=//p" "$1" | tail -1; }
check "unit: Type=notify" test "$(key "$unit" Type)" = notify
check "unit: WatchdogSec=30s" test "$(key "$unit" WatchdogSec)" = 30s
check "unit: Restart=always" test "$(key "$unit" Restart)" = always
check "unit: ExecStart is the packaged program" test "$(key "$unit" ExecStart)" = "/$bin"
workdir="$(key "$unit" WorkingDirectory)"
check "unit: WorkingDirectory=$workdir holds the display as ./dist" test -f "$s$workdir/dist/index.html"
display_dir="$(sed -n 's/^Environment=ORRERY_DISPLAY_DIR=//p' "$unit" | tail -1)"
check "unit: ORRERY_DISPLAY_DIR=$display_dir holds the display" test -f "$s$display_dir/index.html"
check "unit: EnvironmentFile=-/etc/default/orrery-kiosk" test "$(key "$unit" EnvironmentFile)" = -/etc/default/orrery-kiosk

# systemd-analyze verify --root=DIR looks for the ExecStart program and for
# every unit under DIR: each unit is checked in a copy of its unpacked package
# with this machine's units added (and, for the display, stand-ins for the
# programs it runs, which come from other packages).
verify() {
  local tree="$1" unit="$2" out
  cp -rn /lib/systemd/system/. "$tree/lib/systemd/system/"
  if out="$(systemd-analyze verify --root="$tree" "/lib/systemd/system/$unit" 2>&1)" && [ -z "$out" ]; then
    ok "systemd-analyze verify $unit"
  else bad "systemd-analyze verify $unit" "$out"; fi
}
cp -a "$s" "$work/server-root"
verify "$work/server-root" orrery-kiosk.service
score="$(systemd-analyze security --offline=yes "$unit" 2>&1 | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')"
check "systemd-analyze security: ${score:-no figure} <= 1.5" awk -v s="${score:-99}" 'BEGIN { exit !(s <= 1.5) }'

# --- The display package ----------------------------------------------------
dunit="$d/lib/systemd/system/orrery-kiosk-display.service"
wunit="$d/lib/systemd/system/orrery-kiosk-display-watch.service"
cunit="$d/lib/systemd/system/orrery-kiosk-display-cec.service"
lib=usr/lib/orrery-kiosk-display
for f in lib/systemd/system/orrery-kiosk-display.service lib/systemd/system/orrery-kiosk-display-watch.service \
  lib/systemd/system/orrery-kiosk-display-cec.service etc/pam.d/orrery-kiosk-display etc/default/orrery-kiosk-display \
  "$lib/watch-rules.sh" "$lib/cec-rules.sh" lib/udev/rules.d/60-orrery-kiosk-display-cec.rules \
  usr/share/orrery-kiosk-display/icons/orrery-invisible/cursors/left_ptr usr/share/doc/orrery-kiosk-display/copyright \
  usr/share/doc/orrery-kiosk-display/examples/labwc-autostart; do
  check "orrery-kiosk-display holds /$f" test -e "$d/$f"
done
for f in "$lib/start-display" "$lib/watch" "$lib/cec"; do
  check "orrery-kiosk-display holds /$f, an executable sh script" sh -c \
    '[ -f "$1" ] && [ -x "$1" ] && [ "$(head -1 "$1")" = "#!/bin/sh" ] && sh -n "$1"' sh "$d/$f"
done
check "orrery-kiosk-display: Architecture all, same version" \
  test "$(field "$d" Architecture) $(field "$d" Version)" = "all $version"
ddepends="$(field "$d" Depends)"
for p in orrery-kiosk cage chromium curl; do
  check "orrery-kiosk-display Depends has $p" has_dep "$ddepends" "$p"
done
# cec-ctl: recommended, so that a machine without HDMI-CEC need not have it.
check "orrery-kiosk-display Recommends has v4l-utils" has_dep "$(field "$d" Recommends)" v4l-utils
check "display conffiles: /etc/default/orrery-kiosk-display, /etc/pam.d/orrery-kiosk-display" \
  test "$(cat "$d/DEBIAN/conffiles" 2>/dev/null)" = "/etc/default/orrery-kiosk-display
/etc/pam.d/orrery-kiosk-display"
ddefault="$d/etc/default/orrery-kiosk-display"
unlisted=""
for v in DISPLAY_URL=http://localhost:3000/ DISPLAY_SOFTWARE_RENDERING=no DISPLAY_WATCH=on DISPLAY_WATCH_STALE_SECONDS=60 \
  DISPLAY_CEC=off DISPLAY_CEC_DEVICE=/dev/cec0; do
  grep -qx "#$v" "$ddefault" || unlisted+="$v "
done
if [ -z "$unlisted" ]; then ok "/etc/default/orrery-kiosk-display lists every setting with its default"
else bad "/etc/default/orrery-kiosk-display lists every setting with its default" "not listed: $unlisted"; fi
check "/etc/default/orrery-kiosk-display sets nothing" sh -c '! grep -Ev "^[[:space:]]*(#|$)" "$1"' sh "$ddefault"
for p in postinst prerm postrm; do
  check "orrery-kiosk-display $p is valid sh" sh -n "$d/DEBIAN/$p"
done
check "display unit: after the server, which it wants but does not require" sh -c \
  'grep -q "^Wants=orrery-kiosk.service" "$1" && grep -q "^After=orrery-kiosk.service" "$1" && ! grep -q "^Requires=" "$1"' sh "$dunit"
check "display unit: Restart=always" test "$(key "$dunit" Restart)" = always
check "display unit: takes tty1 from getty" grep -q '^Conflicts=getty@tty1.service' "$dunit"
for u in "$dunit" "$wunit" "$cunit"; do
  check "$(basename "$u"): EnvironmentFile=-/etc/default/orrery-kiosk-display" \
    test "$(key "$u" EnvironmentFile)" = -/etc/default/orrery-kiosk-display
done
check "display unit: ExecStart is the packaged launcher" test "$(key "$dunit" ExecStart)" = "/$lib/start-display"
check "watch unit: ExecStart is the packaged watcher" test "$(key "$wunit" ExecStart)" = "/$lib/watch"
check "watch unit: loopback only (IPAddressDeny=any, IPAddressAllow=localhost)" \
  test "$(key "$wunit" IPAddressDeny) $(key "$wunit" IPAddressAllow)" = "any localhost"
check "CEC unit: ExecStart is the packaged TV switch" test "$(key "$cunit" ExecStart)" = "/$lib/cec"
check "CEC unit: loopback only (IPAddressDeny=any, IPAddressAllow=localhost)" \
  test "$(key "$cunit" IPAddressDeny) $(key "$cunit" IPAddressAllow)" = "any localhost"
check "CEC unit: not root, in the video group, only CEC devices" \
  test "$(key "$cunit" DynamicUser) $(key "$cunit" SupplementaryGroups) $(key "$cunit" DevicePolicy) $(key "$cunit" DeviceAllow)" = \
  "yes video closed char-cec rw"
check "display postinst enables the display, the watcher and the TV switch" sh -c \
  'grep -q "^units=.orrery-kiosk-display.service orrery-kiosk-display-watch.service orrery-kiosk-display-cec.service.$" "$1" &&
   grep -q "deb-systemd-helper enable \"\$unit\"" "$1"' sh "$d/DEBIAN/postinst"
# What the display's postinst asks systemd for, run against the stand-ins
# that record it: an upgrade must leave a running browser on the screen.
sed "s|/run/systemd/system|$fake|; s|/run/udev/control|$fake/udev-control|" "$d/DEBIAN/postinst" >"$fake/postinst"
postinst_calls() {
  rm -f "$fake/calls"
  PATH="$fake/bin:$PATH" sh "$fake/postinst" configure "$@" >/dev/null 2>&1
  tr '\n' ';' <"$fake/calls" 2>/dev/null
}
calls="$(postinst_calls)"
udev="udevadm control --reload-rules;udevadm trigger --subsystem-match=cec --action=change;"
check "display postinst on install applies the CEC rule, starts the display, the watcher and the TV switch ($calls)" \
  test "$calls" = "${udev}start orrery-kiosk-display.service;start orrery-kiosk-display-watch.service orrery-kiosk-display-cec.service;"
calls="$(postinst_calls 0.1.0)"
check "display postinst on upgrade restarts only the watcher and the TV switch, the running browser stays ($calls)" \
  test "$calls" = "${udev}start orrery-kiosk-display.service;restart orrery-kiosk-display-watch.service orrery-kiosk-display-cec.service;"
check "display prerm stops all three units" \
  grep -q "deb-systemd-invoke stop 'orrery-kiosk-display-cec.service' 'orrery-kiosk-display-watch.service' 'orrery-kiosk-display.service'" "$d/DEBIAN/prerm"
check "display postrm purges the three units' state" \
  grep -q "deb-systemd-helper purge 'orrery-kiosk-display.service' 'orrery-kiosk-display-watch.service' 'orrery-kiosk-display-cec.service'" "$d/DEBIAN/postrm"
check "cursor theme: 24x24 transparent Xcursor image" sh -c \
  'f="$1/usr/share/orrery-kiosk-display/icons/orrery-invisible/cursors/left_ptr"
   [ "$(head -c 4 "$f")" = Xcur ] && [ "$(stat -L -c %s "$f")" -eq $((64 + 24 * 24 * 4)) ] &&
   [ -z "$(tail -c +65 "$f" | tr -d "\0" | head -c 1)" ]' sh "$d"

combined="$work/display-root"
cp -a "$s" "$combined" && cp -a "$d/." "$combined/"
for prog in /usr/bin/cage /bin/sh; do install -D -m755 /dev/null "$combined$prog"; done
verify "$combined" orrery-kiosk-display.service
verify "$combined" orrery-kiosk-display-watch.service
verify "$combined" orrery-kiosk-display-cec.service
dscore="$(systemd-analyze security --offline=yes "$dunit" 2>&1 | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')"
echo "info  orrery-kiosk-display.service exposure level: ${dscore:-unknown}"
wscore="$(systemd-analyze security --offline=yes "$wunit" 2>&1 | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')"
check "systemd-analyze security of the watcher (root): ${wscore:-no figure} <= 1.3" awk -v s="${wscore:-99}" 'BEGIN { exit !(s <= 1.3) }'
cscore="$(systemd-analyze security --offline=yes "$cunit" 2>&1 | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')"
check "systemd-analyze security of the TV switch: ${cscore:-no figure} <= 1.5" awk -v s="${cscore:-99}" 'BEGIN { exit !(s <= 1.5) }'

# --- lintian (its note that it runs as root is left out) ----------------------
lint="$(lintian --fail-on error,warning "$server_deb" "$display_deb" 2>&1)"
lint_status=$?
lint="$(grep -v 'running with root privileges' <<<"$lint")"
if [ "$lint_status" -eq 0 ]; then
  ok "lintian: no errors or warnings"
  [ -z "$lint" ] || printf '%s\n' "$lint" | sed 's/^/      /'
else bad "lintian: no errors or warnings" "$lint"; fi

# --- The packaged server, as its unit starts it -------------------------------
runner=()
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  if [ -n "${ORRERY_EMULATOR:-}" ]; then read -ra runner <<<"$ORRERY_EMULATOR"
  else echo "skip  running the $arch program (no ORRERY_EMULATOR)"; arch=""; fi
fi
if [ -n "$arch" ]; then
  log="$work/server.log"
  # In a private network namespace: only the loopback interface, so port 3000
  # is ours and no request leaves the machine.
  LOG="$log" OUT="$work" unshare --net sh -c '
    ip link set lo up || exit 1
    cd "$1" || exit 1
    shift
    "$@" >"$LOG" 2>&1 &
    pid=$!
    # Up to 30 s: start-up takes under a second natively, several under an
    # emulator on a busy machine.
    for _ in $(seq 300); do
      curl -s -o /dev/null http://127.0.0.1:3000/ && break
      sleep 0.1
    done
    curl -s -D "$OUT/index.head" -o "$OUT/index.body" http://127.0.0.1:3000/
    curl -s -D "$OUT/missions.head" -o "$OUT/missions.body" http://127.0.0.1:3000/api/missions
    kill $pid
    wait $pid
  ' sh "$s$workdir" env -i PATH="$PATH" ORRERY_UNKNOWN_SETTING=1 ORRERY_DISPLAY_DIR="$s$display_dir" \
    "${runner[@]}" "$s/$bin" 2>/dev/null
  status_of() { head -1 "$1" 2>/dev/null | tr -d '\r' | cut -d' ' -f2; }
  check "GET / answers 200 with the display's index.html" sh -c \
    '[ "$1" = 200 ] && cmp -s "$2" "$3"' sh "$(status_of "$work/index.head")" "$work/index.body" "$root/frontend/dist/index.html"
  check "GET /api/missions answers 200 with a JSON array" sh -c \
    '[ "$1" = 200 ] && grep -qi "^content-type: application/json" "$2" && [ "$(head -c 1 "$3")" = "[" ] &&
     [ "$(tail -c 1 "$3")" = "]" ]' sh "$(status_of "$work/missions.head")" "$work/missions.head" "$work/missions.body"
  check "the server serves the display from ORRERY_DISPLAY_DIR" grep -qF "Serving frontend from: $s$display_dir" "$log"
  [ "$failed" -eq 0 ] || sed 's/^/      log: /' "$log" | head -20
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
