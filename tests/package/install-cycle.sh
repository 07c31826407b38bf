#!/usr/bin/env bash
# Installs, upgrades and purges the server package for real, in a throw-away
# Debian 12 tree made by debootstrap (not part of ctest: it needs root, the
# Debian mirror and a few minutes).
#
#   sudo tests/package/install-cycle.sh [--keep] [--boot] SERVER_DEB [DISPLAY_DEB]
#
# Steps, each reported as ok/FAIL:
#  - apt install ./SERVER_DEB: the packages it pulls in, the enablement link
#  - an edit of /etc/default/orrery-kiosk survives an upgrade to the same
#    package repacked with a higher version
#  - with --boot: the tree is booted with systemd-nspawn (loopback only) and a
#    probe inside checks that the service is active (Type=notify: READY=1
#    came) despite an unknown and a malformed line in the settings file, runs
#    as a dynamic user without capabilities under a seccomp filter, answers /
#    and /api/missions, is not restarted while it runs, and is killed by the
#    watchdog and restarted when frozen; needs the systemd-container package
#  - with DISPLAY_DEB: it installs (creating its user, enabling the display
#    and its watcher, with its settings file) and purges
#  - apt purge: nothing of the packages is left (files, links, helper state)
# The tree is made in a temporary directory (mirror: the first deb.debian.org
# style URI of /etc/apt/sources.list.d/debian.sources, else deb.debian.org),
# and removed at the end unless --keep. ORRERY_CHROOT=DIR reuses a tree made
# earlier (it is then left in place).
set -uo pipefail

keep=0 boot=0
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=1; shift ;;
    --boot) boot=1; shift ;;
    *) break ;;
  esac
done
server_deb="$(realpath "${1:?usage: $0 [--keep] [--boot] SERVER_DEB [DISPLAY_DEB]}")"
display_deb="${2:+$(realpath "$2")}"
[ "$(id -u)" -eq 0 ] || { echo "install-cycle.sh: run as root" >&2; exit 1; }

passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok    $1"; }
bad() { failed=$((failed + 1)); echo "FAIL  $1"; [ -z "${2:-}" ] || printf '%s\n' "$2" | sed 's/^/      /'; }
check() { local name="$1"; shift; if "$@"; then ok "$name"; else bad "$name"; fi; }

if [ -n "${ORRERY_CHROOT:-}" ]; then
  tree="$ORRERY_CHROOT" keep=1
else
  command -v debootstrap >/dev/null || { echo "install-cycle.sh: missing package debootstrap" >&2; exit 1; }
  mirror="$(sed -n 's/^URIs: //p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | grep -v security | head -1)"
  tree="$(mktemp -d /var/tmp/orrery-install-cycle.XXXXXX)"
  # It becomes the container's "/": the service's unprivileged user must
  # reach its working directory and the journal's socket through it.
  chmod 755 "$tree"
  echo "debootstrap bookworm $tree ${mirror:-http://deb.debian.org/debian}"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,curl bookworm "$tree" \
    "${mirror:-http://deb.debian.org/debian}" >"$tree.log" 2>&1 || { tail "$tree.log"; exit 1; }
fi
cleanup() { [ "$keep" -eq 1 ] || rm -rf "$tree" "$tree.log" "$tree.boot.log"; }
trap cleanup EXIT

in_tree() { chroot "$tree" env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
name="$(dpkg-deb -f "$server_deb" Package)"
version="$(dpkg-deb -f "$server_deb" Version)"
mkdir -p "$tree/tmp/debs"
cp "$server_deb" "$tree/tmp/debs/"
deb="/tmp/debs/$(basename "$server_deb")"
before="$(in_tree dpkg-query -W -f='${Package}\n' | sort)"

# --- Install ------------------------------------------------------------------
out="$(in_tree apt-get install -y "$deb" 2>&1)"
installed_ok() { in_tree dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
check "apt install ./$(basename "$server_deb")" installed_ok "$name"
after="$(in_tree dpkg-query -W -f='${Package}\n' | sort)"
echo "      pulled in: $(comm -13 <(echo "$before") <(echo "$after") | grep -vx "$name" | tr '\n' ' ')"
check "enabled: multi-user.target.wants/orrery-kiosk.service" \
  test -L "$tree/etc/systemd/system/multi-user.target.wants/orrery-kiosk.service"
installed="$(in_tree dpkg -L "$name")"
echo "      dpkg -L: $(wc -l <<<"$installed") paths"

# --- Upgrade keeps the settings ------------------------------------------------
# An edit: a log filter, an unknown variable and a line that is no assignment.
printf '%s\n' 'ORRERY_LOG=warn,orrery_pi_kiosk=info' 'ORRERY_NOT_A_SETTING=1' 'this line is no assignment' \
  >>"$tree/etc/default/orrery-kiosk"
bumped="$version.1"
repack="$(mktemp -d)"
dpkg-deb -R "$server_deb" "$repack/pkg"
sed -i "s/^Version: .*/Version: $bumped/" "$repack/pkg/DEBIAN/control"
dpkg-deb --root-owner-group -b "$repack/pkg" "$tree/tmp/debs/${name}_${bumped}_upgrade.deb" >/dev/null
rm -rf "$repack"
out="$(in_tree apt-get install -y "/tmp/debs/${name}_${bumped}_upgrade.deb" 2>&1)" || bad "upgrade to $bumped" "$out"
check "upgraded to $bumped" test "$(in_tree dpkg-query -W -f='${Version}' "$name")" = "$bumped"
check "the edit of /etc/default/orrery-kiosk survived the upgrade" \
  grep -q '^ORRERY_LOG=warn,orrery_pi_kiosk=info$' "$tree/etc/default/orrery-kiosk"
check "still enabled after the upgrade" \
  test -L "$tree/etc/systemd/system/multi-user.target.wants/orrery-kiosk.service"

# --- The service under systemd -------------------------------------------------
# A one-shot probe inside the booted tree records what systemd says about the
# service, asks it for /api/missions and /, waits past two watchdog periods,
# then freezes the server (SIGSTOP) and waits for systemd's watchdog to kill
# and restart it, and powers the container off.
if [ "$boot" -eq 1 ]; then
  command -v systemd-nspawn >/dev/null || { echo "install-cycle.sh: --boot needs systemd-container" >&2; exit 1; }
  cat >"$tree/usr/local/sbin/cycle-probe" <<'PROBE'
#!/bin/sh
out=/root/cycle-probe
mkdir -p $out
for _ in $(seq 60); do systemctl -q is-active orrery-kiosk.service && break; sleep 1; done
systemctl is-active orrery-kiosk.service >$out/state
pid=$(systemctl show -P MainPID orrery-kiosk.service)
systemctl show orrery-kiosk.service -p Type -p WatchdogUSec -p NRestarts -p SubState >$out/show
stat -c %u /proc/$pid >$out/user
grep -E '^(CapEff|CapBnd|NoNewPrivs|Seccomp):' /proc/$pid/status >$out/status
curl -s -o $out/missions.body -w '%{http_code}' http://127.0.0.1:3000/api/missions >$out/missions.code
curl -s -o $out/index.body -w '%{http_code}' http://127.0.0.1:3000/ >$out/index.code
sleep 65
systemctl show -P NRestarts orrery-kiosk.service >$out/restarts-after-65s
kill -STOP $pid
for _ in $(seq 180); do
  [ "$(systemctl show -P NRestarts orrery-kiosk.service)" != "$(cat $out/restarts-after-65s)" ] &&
    systemctl -q is-active orrery-kiosk.service && break
  sleep 1
done
systemctl show -P NRestarts orrery-kiosk.service >$out/restarts-after-stop
journalctl -b --no-pager -u orrery-kiosk.service >$out/journal
systemctl poweroff
PROBE
  chmod 755 "$tree/usr/local/sbin/cycle-probe"
  printf '[Unit]\nAfter=orrery-kiosk.service\n[Service]\nType=oneshot\nExecStart=/usr/local/sbin/cycle-probe\n[Install]\nWantedBy=multi-user.target\n' \
    >"$tree/etc/systemd/system/cycle-probe.service"
  ln -sf ../cycle-probe.service "$tree/etc/systemd/system/multi-user.target.wants/cycle-probe.service"
  rm -rf "$tree/root/cycle-probe"
  echo "      booting the tree (systemd-nspawn, no network but loopback; about 4 minutes)"
  timeout 400 systemd-nspawn -q -D "$tree" --register=no --keep-unit --private-network --boot \
    >"$tree.boot.log" 2>&1
  rm -f "$tree/usr/local/sbin/cycle-probe" "$tree/etc/systemd/system/cycle-probe.service" \
    "$tree/etc/systemd/system/multi-user.target.wants/cycle-probe.service"
  p="$tree/root/cycle-probe"
  if [ "$(cat "$p/state" 2>/dev/null)" = active ]; then ok "booted: orrery-kiosk.service active"
  else bad "booted: orrery-kiosk.service active" "$(tail -25 "$p/journal" 2>/dev/null || tail -25 "$tree.boot.log")"; fi
  sed 's/^/      /' "$p/show" "$p/status" 2>/dev/null
  uid="$(cat "$p/user" 2>/dev/null)"
  check "runs as a dynamic user (uid ${uid:-none} in 61184-65519)" test "${uid:-0}" -ge 61184 -a "${uid:-0}" -le 65519
  check "no capabilities, no new privileges, seccomp filter" bash -c \
    'grep -q "^CapEff:[[:space:]]*0*$" "$1" && grep -q "^CapBnd:[[:space:]]*0*$" "$1" &&
     grep -q "^NoNewPrivs:[[:space:]]*1$" "$1" && grep -q "^Seccomp:[[:space:]]*2$" "$1"' sh "$p/status"
  check "GET /api/missions: 200 and a JSON array" bash -c \
    '[ "$(cat "$1/missions.code")" = 200 ] && [ "$(head -c 1 "$1/missions.body")" = "[" ]' sh "$p"
  check "GET /: 200 and the display's index.html" bash -c \
    '[ "$(cat "$1/index.code")" = 200 ] && grep -qi "<html" "$1/index.body"' sh "$p"
  check "no restart in 65 s (keep-alives reach the watchdog)" test "$(cat "$p/restarts-after-65s" 2>/dev/null)" = 0
  check "a frozen server is killed by the watchdog and restarted" bash -c \
    '[ "$(cat "$1/restarts-after-stop")" -gt 0 ] && grep -q "Watchdog timeout" "$1/journal"' sh "$p"
  check "malformed and unknown lines in /etc/default/orrery-kiosk: started anyway" \
    grep -q "listening on 0.0.0.0:3000" "$p/journal"
  check "the edited log filter is in effect (no INFO from orrery_core)" bash -c \
    'grep -q "INFO orrery_pi_kiosk" "$1" && ! grep -q "INFO orrery_core" "$1"' sh "$p/journal"
  grep -E "Watchdog|orrery_pi_kiosk|Ignoring|invalid" "$p/journal" | head -12 | sed 's/^/      journal: /'
  rm -rf "$p"
fi

# --- The display package -------------------------------------------------------
if [ -n "$display_deb" ]; then
  cp "$display_deb" "$tree/tmp/debs/"
  before="$(in_tree dpkg-query -W -f='${Package}\n' | sort)"
  out="$(in_tree apt-get install -y "/tmp/debs/$(basename "$display_deb")" 2>&1)" ||
    bad "apt install ./$(basename "$display_deb")" "$(tail -20 <<<"$out")"
  check "display installed" installed_ok orrery-kiosk-display
  echo "      pulled in: $(comm -13 <(echo "$before") <(in_tree dpkg-query -W -f='${Package}\n' | sort) | wc -l) packages"
  groups="$(in_tree id -nG orrery-kiosk-display 2>&1)"
  check "display user created, in video and render ($groups)" bash -c \
    'grep -qw video <<<"$1" && grep -qw render <<<"$1"' sh "$groups"
  check "display enabled" test -L "$tree/etc/systemd/system/multi-user.target.wants/orrery-kiosk-display.service"
  check "display watcher enabled" \
    test -L "$tree/etc/systemd/system/multi-user.target.wants/orrery-kiosk-display-watch.service"
  check "display settings installed: /etc/default/orrery-kiosk-display" \
    grep -q '^#DISPLAY_WATCH=on$' "$tree/etc/default/orrery-kiosk-display"
  out="$(in_tree apt-get purge -y orrery-kiosk-display 2>&1)" || bad "apt purge orrery-kiosk-display" "$out"
  check "display user removed on purge" sh -c '! chroot "$1" getent passwd orrery-kiosk-display' sh "$tree"
  check "display enablement links removed on purge" sh -c '[ ! -e "$1/orrery-kiosk-display.service" ] &&
    [ ! -e "$1/orrery-kiosk-display-watch.service" ]' sh "$tree/etc/systemd/system/multi-user.target.wants"
  check "display settings removed on purge" test ! -e "$tree/etc/default/orrery-kiosk-display"
fi

# --- Purge ---------------------------------------------------------------------
out="$(in_tree apt-get purge -y "$name" 2>&1)" || bad "apt purge $name" "$out"
check "purged: dpkg no longer knows $name" sh -c '! chroot "$1" dpkg-query -W -f="\${Status}" "$2" 2>/dev/null | grep -q installed' sh "$tree" "$name"
left="$(cd "$tree" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./tmp/debs \) -prune -o \
  -name '*orrery*' -print)"
if [ -z "$left" ]; then ok "nothing named *orrery* is left"; else bad "nothing named *orrery* is left" "$left"; fi
gone=""
while read -r path; do
  [ -z "$path" ] || [ -d "$tree$path" ] || [ ! -e "$tree$path" ] || gone+="$path "
done <<<"$installed"
if [ -z "$gone" ]; then ok "every file of dpkg -L is gone"; else bad "every file of dpkg -L is gone" "$gone"; fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
