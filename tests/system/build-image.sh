#!/usr/bin/env bash
# Makes the system test's Debian 12 machine image, with both packages
# installed, and prints the directory that holds it (root.img: an ext4 file
# system for /dev/vda; vmlinuz and initrd.img: the image's own kernel, for a
# direct kernel boot).
#
#   tests/system/build-image.sh --arch amd64|arm64 --cache DIR --key KEY SERVER_DEB DISPLAY_DEB
#
# Two layers, each kept in DIR:
#  base-ARCH-HASH/   debootstrap, a Debian kernel, systemd and every package the
#                    two .debs depend on (installed with apt from the archive);
#                    HASH covers this script and that list of dependencies
#  image-ARCH-KEY/   the image: the base with the two .debs installed by apt,
#                    the guest's stand-ins and settings (tests/system/guest/),
#                    and a throwaway CA and certificate made here with openssl
# A layer that exists is used as it is; older layers of ARCH are removed when
# a new one is made. Run as root; the archive is the one of
# tests/package/install-cycle.sh.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"

die() { echo "build-image.sh: $*" >&2; exit 1; }

arch="" cache="" key="" base_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --base-only) base_only=1; shift ;;
    --arch) arch="$2"; shift 2 ;;
    --cache) cache="$2"; shift 2 ;;
    --key) key="$2"; shift 2 ;;
    *) break ;;
  esac
done
if [ "$base_only" -eq 0 ]; then
  [ $# -eq 2 ] && [ -n "$arch" ] && [ -n "$cache" ] && [ -n "$key" ] ||
    die "usage: $0 --arch amd64|arm64 --cache DIR [--base-only | --key KEY SERVER_DEB DISPLAY_DEB]"
  server_deb="$(realpath "$1")" display_deb="$(realpath "$2")"
fi
mkdir -p "$cache"

image="$cache/image-$arch-$key"
if [ -f "$image/root.img" ]; then
  echo "$image"
  exit 0
fi

mirror="$(sed -n 's/^URIs: //p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | grep -v security | head -1)"
mirror="${mirror:-http://deb.debian.org/debian}"
host_arch="$(dpkg --print-architecture)"

# --- Base layer ---------------------------------------------------------------
# A Debian kernel, systemd, the tools the test uses in the guest, and what the
# two packages depend on today (the display's cage, Chromium, ...; the
# server's libraries): apt in the image step fetches anything added since.
base_pkgs="linux-image-$arch initramfs-tools systemd-sysv udev dbus kmod procps iproute2 psmisc
  e2fsprogs openssl ca-certificates curl adjtimex
  cage xwayland chromium libpam-systemd libgl1-mesa-dri fonts-dejavu-core adduser
  libboost-json1.81.0 libboost-url1.81.0 libssl3 libfmt9 libspdlog1.10 libsystemd0"
base_hash="$( (sed -n '/^# --- Base layer/,/^# --- The image/p' "$0"; echo "$arch $mirror") |
  sha256sum | cut -c1-16)"
base="$cache/base-$arch-$base_hash"
base_tmp="$cache/making-base-$arch" image_tmp="$cache/making-image-$arch"

tree=""
cleanup() {
  local t
  for t in "$tree" "$base_tmp"; do
    [ -n "$t" ] && [ -d "$t" ] || continue
    for m in dev/pts dev proc sys; do mountpoint -q "$t/$m" 2>/dev/null && umount -l "$t/$m"; done
    # Never remove a tree that still has the host's /dev or /proc in it.
    if grep -q " $t/" /proc/mounts; then
      echo "build-image.sh: $t still has mounts; left in place" >&2
    else
      rm -rf "$t"
    fi
  done
  rm -rf "$image_tmp"
}
trap cleanup EXIT

mounts() {
  mount -t proc proc "$1/proc"
  mount -t sysfs sysfs "$1/sys"
  mount --bind /dev "$1/dev"
  mount --bind /dev/pts "$1/dev/pts"
}
unmounts() { for m in dev/pts dev sys proc; do umount -l "$1/$m"; done; }
in_tree() {
  local t="$1"; shift
  chroot "$t" env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

if [ ! -d "$base" ]; then
  echo "system image: base layer for $arch (debootstrap from $mirror, then apt; several minutes)" >&2
  rm -rf "$base_tmp"
  log="$cache/base-$arch.log"
  boot=(debootstrap --variant=minbase --arch "$arch" --include=apt-utils,ca-certificates)
  if [ "$arch" != "$host_arch" ]; then
    # The second stage runs the image's own programs: qemu-user through
    # binfmt_misc, as qemu-user-static registers it (with the F flag) where
    # systemd runs.
    [ -e /proc/sys/fs/binfmt_misc/register ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] || /lib/systemd/systemd-binfmt /usr/lib/binfmt.d/qemu-aarch64.conf ||
      die "cannot register qemu-aarch64 with binfmt_misc"
    boot+=(--foreign)
  fi
  "${boot[@]}" bookworm "$base_tmp" "$mirror" >"$log" 2>&1 || { tail -20 "$log" >&2; die "debootstrap failed ($log)"; }
  if [ "$arch" != "$host_arch" ]; then
    chroot "$base_tmp" /debootstrap/debootstrap --second-stage >>"$log" 2>&1 ||
      { tail -20 "$log" >&2; die "debootstrap --second-stage failed ($log)"; }
  fi
  # The archive's updates and security suites too, as on a real machine.
  printf 'deb %s bookworm main\ndeb %s bookworm-updates main\ndeb %s-security bookworm-security main\n' \
    "$mirror" "$mirror" "$mirror" >"$base_tmp/etc/apt/sources.list"
  # No service starts inside the chroot.
  printf '#!/bin/sh\nexit 101\n' >"$base_tmp/usr/sbin/policy-rc.d"
  chmod 755 "$base_tmp/usr/sbin/policy-rc.d"
  mounts "$base_tmp"
  # shellcheck disable=SC2086  # a list of package names
  { in_tree "$base_tmp" apt-get update &&
    in_tree "$base_tmp" apt-get install -y -o DPkg::Lock::Timeout=600 $base_pkgs &&
    in_tree "$base_tmp" apt-get clean; } >>"$log" 2>&1 || { tail -30 "$log" >&2; die "apt in the base layer failed ($log)"; }
  unmounts "$base_tmp"
  rm -rf "${cache:?}/base-$arch-"*
  mv "$base_tmp" "$base"
fi
[ "$base_only" -eq 0 ] || { echo "$base"; exit 0; }

# --- The image ----------------------------------------------------------------
echo "system image: installing the packages into a copy of the base layer" >&2
tree="$(mktemp -d "$cache/tree-$arch.XXXXXX")"
cp -a "$base/." "$tree/"
chmod 755 "$tree"
log="$image.log"
mkdir -p "$tree/tmp/debs"
cp "$server_deb" "$display_deb" "$tree/tmp/debs/"
mounts "$tree"
{ in_tree "$tree" apt-get install -y "/tmp/debs/$(basename "$server_deb")" "/tmp/debs/$(basename "$display_deb")" &&
  in_tree "$tree" apt-get clean; } >"$log" 2>&1 || { tail -30 "$log" >&2; die "apt install of the packages failed ($log)"; }
unmounts "$tree"
rm -rf "$tree/tmp/debs" "$tree/usr/sbin/policy-rc.d"

guest="$here/guest"
# The command channel, the DSN stand-in, the clock stand-in, the network.
install -m755 "$guest/orrery-test-shell" "$tree/usr/local/sbin/orrery-test-shell"
for u in orrery-test-shell.service orrery-dsn-standin.service orrery-test-clock.service; do
  install -m644 "$guest/$u" "$tree/etc/systemd/system/$u"
done
install -D -m644 "$guest/20-test.network" "$tree/etc/systemd/network/20-test.network"
install -D -m644 "$root/tests/fixtures/dsn-now-20250130.xml" "$tree/srv/orrery-standin/dsn/data/dsn.xml"
chmod -R a+rX "$tree/srv/orrery-standin"

# A throwaway CA and the stand-in's certificate, made for this image only.
pki="$tree/etc/orrery-test"
mkdir -p "$pki"
openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=orrery system test CA" \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$pki/standin.key" -out "$pki/standin.csr" 2>/dev/null
openssl x509 -req -in "$pki/standin.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 3650 \
  -extfile <(printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n') \
  -out "$pki/standin.pem" 2>/dev/null
rm -f "$pki/ca.key" "$pki/standin.csr" "$pki/ca.srl"
chmod 644 "$pki"/*

# The settings: appended to the packages' own files, so the packages'
# defaults stay in effect for everything else.
cat "$guest/orrery-kiosk.settings" >>"$tree/etc/default/orrery-kiosk"
[ -f "$tree/etc/default/orrery-kiosk-display" ] ||
  die "the display package has no /etc/default/orrery-kiosk-display (DISPLAY_URL, DISPLAY_SOFTWARE_RENDERING)"
cat "$guest/orrery-kiosk-display.settings" >>"$tree/etc/default/orrery-kiosk-display"

# The machine: its file system, name, units; timers that would only add
# load at random times are masked (the guest has no network anyway).
echo "/dev/vda / ext4 defaults 0 1" >"$tree/etc/fstab"
echo orrery-test >"$tree/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 orrery-test\n::1 localhost\n' >"$tree/etc/hosts"
in_tree "$tree" systemctl enable orrery-test-shell.service orrery-dsn-standin.service orrery-test-clock.service \
  systemd-networkd.service >>"$log" 2>&1
in_tree "$tree" systemctl disable adjtimex.service >>"$log" 2>&1 || true
in_tree "$tree" systemctl mask apt-daily.timer apt-daily-upgrade.timer man-db.timer e2scrub_all.timer \
  fstrim.timer >>"$log" 2>&1 || true
in_tree "$tree" passwd -l root >>"$log" 2>&1

# An ext4 file system filled from the tree, with room for the journal and an
# upgrade; the kernel and initramfs beside it.
rm -rf "$image_tmp"
mkdir -p "$image_tmp"
cp -L "$tree/vmlinuz" "$image_tmp/vmlinuz"
cp -L "$tree/initrd.img" "$image_tmp/initrd.img"
size_mb=$(( $(du -sm "$tree" | cut -f1) + 1536 ))
mkfs.ext4 -q -L orrery-root -d "$tree" "$image_tmp/root.img" "${size_mb}M" >>"$log" 2>&1 || die "mkfs.ext4 failed ($log)"
for p in "$server_deb" "$display_deb"; do dpkg-deb --show --showformat='${Package} ${Version}\n' "$p"; done \
  >"$image_tmp/packages"
rm -rf "${cache:?}/image-$arch-"*
mv "$image_tmp" "$image"
echo "$image"
