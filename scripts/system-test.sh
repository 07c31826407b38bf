#!/usr/bin/env bash
# Boots the two packages on a whole Debian 12 machine under QEMU and checks,
# from the screen and from the guest, that the display comes up and recovers:
# cold boot, browser crash, renderer gone, server hang, upgrade, power cut,
# no network at boot, clock a year behind. Not part of scripts/test.sh: it
# takes tens of minutes of emulation (no KVM) and the Debian archive.
#
#   sudo scripts/system-test.sh [--arch amd64|arm64] [--keep DIR]
#                               [--server-deb F --display-deb F] [--only NAME,...]
#
# --arch         the guest's architecture (default amd64); both are emulated
# --keep DIR     keep every scenario's screenshot there as NAME.png
# --server-deb, --display-deb
#                the packages to test; without them both are built with
#                scripts/package.sh --no-test ARCH (under the shared build lock)
# --only         run only these scenarios (the main boot always starts with
#                cold-boot)
#
# The machine image (debootstrap from the Debian archive, a Debian kernel,
# the packages installed with apt, stand-ins for the outside services) is
# cached in /var/cache/orrery-system-test, keyed by the packages' contents and
# this test's scripts. The guest has no network: its only link is the forward
# of its port 3000 to a loopback port here. Prints one line per scenario,
# "ok NAME: ..." or "FAIL NAME: reason", then "N passed, M failed"; a failed
# scenario's screenshot and the guest's journal of both units are kept (the
# directory is named at the end).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
here="$root/tests/system"

die() { echo "system-test.sh: $*" >&2; exit 1; }
usage() { die "usage: $0 [--arch amd64|arm64] [--keep DIR] [--server-deb F --display-deb F] [--only NAME,...]"; }

arch=amd64 keep="" server_deb="" display_deb="" only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch="${2:-}"; shift 2 || usage ;;
    --keep) keep="${2:-}"; shift 2 || usage ;;
    --server-deb) server_deb="${2:-}"; shift 2 || usage ;;
    --display-deb) display_deb="${2:-}"; shift 2 || usage ;;
    --only) only="${2:-}"; shift 2 || usage ;;
    *) usage ;;
  esac
done
case "$arch" in amd64 | arm64) ;; *) usage ;; esac
if [ -n "$server_deb$display_deb" ] && { [ -z "$server_deb" ] || [ -z "$display_deb" ]; }; then
  die "--server-deb and --display-deb go together"
fi
[ "$(id -u)" -eq 0 ] || die "run as root (debootstrap, chroot and mkfs of the machine image)"

# The tools, by the Debian package that has them; one line when any is missing.
need=(qemu-img:qemu-utils debootstrap:debootstrap mkfs.ext4:e2fsprogs openssl:openssl python3:python3
  dpkg-deb:dpkg chroot:coreutils)
case "$arch" in
  amd64) need+=(qemu-system-x86_64:qemu-system-x86) ;;
  arm64) need+=(qemu-system-aarch64:qemu-system-arm) ;;
esac
[ "$arch" = "$(dpkg --print-architecture)" ] || need+=(qemu-aarch64-static:qemu-user-static)
missing=()
for pair in "${need[@]}"; do
  command -v "${pair%%:*}" >/dev/null 2>&1 || PATH="$PATH:/usr/sbin:/sbin" command -v "${pair%%:*}" >/dev/null 2>&1 ||
    missing+=("${pair#*:}")
done
[ ${#missing[@]} -eq 0 ] ||
  die "missing packages: ${missing[*]} (install them: sudo apt-get install ${missing[*]}, or sudo scripts/install-deps.sh --system)"

start=$(date +%s)
# The screen judge checks itself first (a second).
python3 -m unittest discover -s "$here" -p 'test_*.py' -q 2>&1 | tail -1 | grep -q '^OK' ||
  { python3 -m unittest discover -s "$here" -p 'test_*.py'; die "the screen judge's own tests failed"; }

if [ -z "$server_deb" ]; then
  echo "system test: building the packages (scripts/package.sh --no-test $arch)"
  out="$(flock /tmp/orrery-build.lock "$root/scripts/package.sh" --no-test "$arch")" || die "the package build failed"
  display_deb="$(tail -2 <<<"$out" | head -1)" server_deb="$(tail -1 <<<"$out")"
fi
server_deb="$(realpath "$server_deb")" display_deb="$(realpath "$display_deb")"
for f in "$server_deb" "$display_deb"; do [ -f "$f" ] || die "no package at $f"; done
[ "$(dpkg-deb -f "$server_deb" Package)" = orrery-kiosk ] || die "$server_deb is not orrery-kiosk"
[ "$(dpkg-deb -f "$display_deb" Package)" = orrery-kiosk-display ] || die "$display_deb is not orrery-kiosk-display"
[ "$(dpkg-deb -f "$server_deb" Architecture)" = "$arch" ] || die "$server_deb is not an $arch package"

# The image's key: the packages' contents (so their versions) and this test's
# own files.
key="$( (sha256sum "$server_deb" "$display_deb" | cut -d' ' -f1
  cat "$0" "$here/build-image.sh" "$here"/guest/* "$root/tests/fixtures/dsn-now-20250130.xml") |
  sha256sum | cut -c1-16)"
cache=/var/cache/orrery-system-test
t0=$(date +%s)
image="$("$here/build-image.sh" --arch "$arch" --cache "$cache" --key "$key" "$server_deb" "$display_deb")" ||
  die "the machine image could not be made"
echo "system test: image $image ($(paste -sd, "$image/packages"); $(($(date +%s) - t0)) s to get it)"

work="$(mktemp -d /var/tmp/orrery-system-test.XXXXXX)"
cleanup() {
  # The emulators of an interrupted run.
  for p in "$work"/*/qemu.pid; do [ -f "$p" ] && kill "$(cat "$p")" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The upgrade: both packages repacked with a higher version, on a second disk
# (a tar file) that the guest reads.
mkdir -p "$work/upgrade"
upgrade_debs=()
for deb in "$server_deb" "$display_deb"; do
  name="$(dpkg-deb -f "$deb" Package)" version="$(dpkg-deb -f "$deb" Version)"
  # The next version of the same length (0.1.0 -> 0.1.1).
  newer="$(python3 -c 'import sys; v = sys.argv[1]; assert v[-1] < "9", v; print(v[:-1] + chr(ord(v[-1]) + 1))' "$version")" ||
    die "cannot make a newer version of $name from $version (its last character must be 0-8)"
  rm -rf "$work/repack"
  dpkg-deb -R "$deb" "$work/repack"
  sed -i "s/^Version: .*/Version: $newer/" "$work/repack/DEBIAN/control"
  if [ "$name" = orrery-kiosk ]; then
    # The server says its version (in /api/health, where the page looks for
    # an upgrade, and its User-Agent): a rebuilt one would say the new one.
    # It is one string in the program, changed in place to one of the same
    # length.
    python3 - "$work/repack/usr/libexec/orrery-kiosk/orrery_pi_kiosk" "$version" "$newer" <<'PY' ||
import sys
path, old, new = sys.argv[1], f"/{sys.argv[2]}\0".encode(), f"/{sys.argv[3]}\0".encode()
data = open(path, "rb").read()
if data.count(old) != 1:
    sys.exit(f"{path}: {data.count(old)} copies of the version string")
open(path, "wb").write(data.replace(old, new))
PY
      die "cannot give the repacked server its new version"
    sum="$(md5sum <"$work/repack/usr/libexec/orrery-kiosk/orrery_pi_kiosk")"
    sed -i "s|^[0-9a-f]*  usr/libexec/orrery-kiosk/orrery_pi_kiosk\$|${sum%% *}  usr/libexec/orrery-kiosk/orrery_pi_kiosk|" \
      "$work/repack/DEBIAN/md5sums"
  fi
  out_deb="$work/upgrade/${name}_$newer.deb"
  dpkg-deb --root-owner-group -b "$work/repack" "$out_deb" >/dev/null
  upgrade_debs+=("$out_deb")
done
rm -rf "$work/repack"
tar -C "$work/upgrade" -cf "$work/upgrade.tar" .

if [ -n "$keep" ]; then
  artifacts="$(realpath -m "$keep")" keep_flag=(--keep)
  mkdir -p "$artifacts"
else
  artifacts="$(mktemp -d /var/tmp/orrery-system-test-evidence.XXXXXX)" keep_flag=()
fi
# Booting to the page takes minutes without KVM; an emulated arm64 longer.
boot_limit=420
[ "$arch" = amd64 ] || boot_limit=1200

status=0
python3 "$here/scenarios.py" --arch "$arch" --image "$image" --work "$work" --artifacts "$artifacts" \
  "${keep_flag[@]}" --upgrade "$work/upgrade.tar" --upgrade-debs "${upgrade_debs[@]}" \
  --boot-limit "$boot_limit" --only "$only" || status=$?
if [ -z "$keep" ]; then
  if [ -n "$(ls -A "$artifacts")" ]; then
    echo "system test: screenshots and journals of the failures in $artifacts"
  else
    rmdir "$artifacts"
  fi
fi
echo "system test: $arch, $(( ($(date +%s) - start + 30) / 60 )) min in all"
exit "$status"
