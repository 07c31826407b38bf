#!/usr/bin/env bash
# Boots the two packages on a whole Debian 12 machine under QEMU and checks,
# from the screen and from the guest, that the display comes up and recovers:
# cold boot, browser crash, renderer gone, server hang, upgrade, power cut,
# no network at boot, clock a year behind. Not part of scripts/test.sh: it
# takes tens of minutes of emulation (no KVM) and the Debian archive.
#
#   sudo scripts/system-test.sh [--arch amd64|arm64] [--keep DIR]
#                               [--server-deb F]... [--display-deb F] [--only NAME,...]
#
# Without --arch, each scenario runs where the emulator can judge it: the
# display's recoveries (browser crash, renderer gone, upgrade), which are
# promised within seconds of a Chromium start, on amd64, where the emulator
# starts Chromium in 20-40 s; booting and the server (no network, clock
# behind, cold boot, server hang, power cut) on arm64, the Pi's architecture,
# where it takes about a minute. Both machines boot to the page first. A
# recovery's restart of the display is held to the kiosk's own bound, and
# Chromium's start after it is timed apart: both are printed, with the
# whole time beside the limit promised on a Pi.
# --arch         every scenario on this architecture only
# --keep DIR     keep every scenario's screenshot there as NAME.png (in
#                DIR/ARCH/ when both architectures run)
# --server-deb, --display-deb
#                the packages to test (a server package for each architecture
#                that runs); without them they are built with
#                scripts/package.sh --no-test ARCH (under the shared build lock)
# --only         run only these scenarios (a main boot always starts with
#                cold-boot)
#
# The machine image (debootstrap from the Debian archive, a Debian kernel,
# the packages installed with apt, stand-ins for the outside services) is
# cached in /var/cache/orrery-system-test, keyed by the packages' contents and
# this test's scripts. The guest has no network: its only link is the forward
# of its port 3000 to a loopback port here. Prints one line per scenario,
# "ok NAME: ..." or "FAIL NAME: reason" (NAME on ARCH when both run), then
# "N passed, M failed"; a failed scenario's screenshot and the guest's journal
# of both units are kept (the directory is named at the end).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
here="$root/tests/system"

die() { echo "system-test.sh: $*" >&2; exit 1; }
usage() { die "usage: $0 [--arch amd64|arm64] [--keep DIR] [--server-deb F]... [--display-deb F] [--only NAME,...]"; }

display_scenarios=cold-boot,browser-crash,renderer-gone,upgrade
boot_scenarios=no-network,clock-behind,cold-boot,server-hang,power-cut

arch="" keep="" server_debs=() display_deb="" only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch="${2:-}"; shift 2 || usage ;;
    --keep) keep="${2:-}"; shift 2 || usage ;;
    --server-deb) server_debs+=("${2:-}"); shift 2 || usage ;;
    --display-deb) display_deb="${2:-}"; shift 2 || usage ;;
    --only) only="${2:-}"; shift 2 || usage ;;
    *) usage ;;
  esac
done
case "$arch" in amd64 | arm64) arches=("$arch") ;; '') arches=(amd64 arm64) ;; *) usage ;; esac
if [ -n "$display_deb" ] || [ ${#server_debs[@]} -gt 0 ]; then
  [ -n "$display_deb" ] && [ ${#server_debs[@]} -gt 0 ] || die "--server-deb and --display-deb go together"
fi
[ "$(id -u)" -eq 0 ] || die "run as root (debootstrap, chroot and mkfs of the machine image)"

# The tools, by the Debian package that has them; one line when any is missing.
need=(qemu-img:qemu-utils debootstrap:debootstrap mkfs.ext4:e2fsprogs openssl:openssl python3:python3
  dpkg-deb:dpkg chroot:coreutils)
for a in "${arches[@]}"; do
  case "$a" in
    amd64) need+=(qemu-system-x86_64:qemu-system-x86) ;;
    arm64) need+=(qemu-system-aarch64:qemu-system-arm) ;;
  esac
  [ "$a" = "$(dpkg --print-architecture)" ] || need+=(qemu-"${a/arm64/aarch64}"-static:qemu-user-static)
done
missing=()
for pair in "${need[@]}"; do
  command -v "${pair%%:*}" >/dev/null 2>&1 || PATH="$PATH:/usr/sbin:/sbin" command -v "${pair%%:*}" >/dev/null 2>&1 ||
    missing+=("${pair#*:}")
done
[ ${#missing[@]} -eq 0 ] || {
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
  die "missing packages: ${missing[*]} (install them: sudo apt-get install ${missing[*]}, or sudo scripts/install-deps.sh --system)"
}

start=$(date +%s)
# The screen judge checks itself first (a second).
python3 -m unittest discover -s "$here" -p 'test_*.py' -q 2>&1 | tail -1 | grep -q '^OK' ||
  { python3 -m unittest discover -s "$here" -p 'test_*.py'; die "the screen judge's own tests failed"; }

# The server package of each architecture, and the one display package.
declare -A server_deb
if [ ${#server_debs[@]} -eq 0 ]; then
  for a in "${arches[@]}"; do
    echo "system test: building the packages (scripts/package.sh --no-test $a)"
    out="$(flock /tmp/orrery-build.lock "$root/scripts/package.sh" --no-test "$a")" || die "the package build failed"
    display_deb="$(tail -2 <<<"$out" | head -1)" server_deb[$a]="$(tail -1 <<<"$out")"
  done
else
  for f in "${server_debs[@]}"; do
    [ -f "$f" ] || die "no package at $f"
    [ "$(dpkg-deb -f "$f" Package)" = orrery-kiosk ] || die "$f is not orrery-kiosk"
    server_deb[$(dpkg-deb -f "$f" Architecture)]="$(realpath "$f")"
  done
fi
display_deb="$(realpath "$display_deb")"
[ -f "$display_deb" ] || die "no package at $display_deb"
[ "$(dpkg-deb -f "$display_deb" Package)" = orrery-kiosk-display ] || die "$display_deb is not orrery-kiosk-display"
for a in "${arches[@]}"; do [ -n "${server_deb[$a]:-}" ] || die "no orrery-kiosk package for $a (--server-deb)"; done

work="$(mktemp -d /var/tmp/orrery-system-test.XXXXXX)"
cleanup() {
  # The emulators of an interrupted run.
  for p in "$work"/*/*/qemu.pid; do [ -f "$p" ] && kill "$(cat "$p")" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# upgrade_debs ARCH DIR: both packages repacked with a higher version into
# DIR, and a tar of them (the guest's second disk) as DIR.tar.
upgrade_debs() {
  local a="$1" out="$2" deb name version newer sum
  mkdir -p "$out"
  for deb in "${server_deb[$a]}" "$display_deb"; do
    name="$(dpkg-deb -f "$deb" Package)" version="$(dpkg-deb -f "$deb" Version)"
    # The next version of the same length (0.1.0 -> 0.1.1).
    newer="$(python3 -c 'import sys; v = sys.argv[1]; assert v[-1] < "9", v; print(v[:-1] + chr(ord(v[-1]) + 1))' "$version")" ||
      die "cannot make a newer version of $name from $version (its last character must be 0-8)"
    rm -rf "$out.repack"
    dpkg-deb -R "$deb" "$out.repack"
    sed -i "s/^Version: .*/Version: $newer/" "$out.repack/DEBIAN/control"
    if [ "$name" = orrery-kiosk ]; then
      # The server says its version (in /api/health, where the page looks for
      # an upgrade, and its User-Agent): a rebuilt one would say the new one.
      # It is one string in the program, changed in place to one of the same
      # length.
      python3 - "$out.repack/usr/libexec/orrery-kiosk/orrery_pi_kiosk" "$version" "$newer" <<'PY' ||
import sys
path, old, new = sys.argv[1], f"/{sys.argv[2]}\0".encode(), f"/{sys.argv[3]}\0".encode()
data = open(path, "rb").read()
if data.count(old) != 1:
    sys.exit(f"{path}: {data.count(old)} copies of the version string")
open(path, "wb").write(data.replace(old, new))
PY
        die "cannot give the repacked server its new version"
      sum="$(md5sum <"$out.repack/usr/libexec/orrery-kiosk/orrery_pi_kiosk")"
      sed -i "s|^[0-9a-f]*  usr/libexec/orrery-kiosk/orrery_pi_kiosk\$|${sum%% *}  usr/libexec/orrery-kiosk/orrery_pi_kiosk|" \
        "$out.repack/DEBIAN/md5sums"
    fi
    dpkg-deb --root-owner-group -b "$out.repack" "$out/${name}_$newer.deb" >/dev/null
  done
  rm -rf "$out.repack"
  tar -C "$out" -cf "$out.tar" .
}

if [ -n "$keep" ]; then
  artifacts="$(realpath -m "$keep")" keep_flag=(--keep)
else
  artifacts="$(mktemp -d /var/tmp/orrery-system-test-evidence.XXXXXX)" keep_flag=()
fi
cache=/var/cache/orrery-system-test
passed=0 failed=0 status=0
for a in "${arches[@]}"; do
  scenarios="$only" names=() out="$artifacts"
  if [ ${#arches[@]} -gt 1 ]; then
    [ "$a" = amd64 ] && scenarios="$display_scenarios" || scenarios="$boot_scenarios"
    # --only narrows each machine's share.
    [ -z "$only" ] || scenarios="$(comm -12 <(tr , '\n' <<<"$scenarios" | sort) <(tr , '\n' <<<"$only" | sort) | paste -sd,)"
    [ -n "$scenarios" ] || continue
    names=(--arch-in-names) out="$artifacts/$a"
  fi
  # The image's key: the packages' contents (so their versions) and this
  # test's own files.
  key="$( (sha256sum "${server_deb[$a]}" "$display_deb" | cut -d' ' -f1
    cat "$0" "$here/build-image.sh" "$here"/guest/* "$root/tests/fixtures/dsn-now-20250130.xml") |
    sha256sum | cut -c1-16)"
  t0=$(date +%s)
  image="$("$here/build-image.sh" --arch "$a" --cache "$cache" --key "$key" "${server_deb[$a]}" "$display_deb")" ||
    die "the $a machine image could not be made"
  echo "system test: $a image $image ($(paste -sd, "$image/packages"); $(($(date +%s) - t0)) s to get it)"
  upgrade_debs "$a" "$work/$a/upgrade"
  mkdir -p "$out"
  # Booting to the page takes minutes without KVM.
  t0=$(date +%s)
  python3 "$here/scenarios.py" --arch "$a" --image "$image" --work "$work/$a" --artifacts "$out" \
    "${keep_flag[@]}" "${names[@]}" --counts "$work/$a/counts" --upgrade "$work/$a/upgrade.tar" \
    --upgrade-debs "$work/$a/upgrade"/*.deb --boot-limit 600 --only "$scenarios" || status=1
  read -r p f <"$work/$a/counts" || { p=0 f=1; }
  passed=$((passed + p)) failed=$((failed + f))
  echo "system test: $a, $(( ($(date +%s) - t0 + 30) / 60 )) min"
done
if [ -z "$keep" ]; then
  if [ -n "$(find "$artifacts" -type f)" ]; then
    echo "system test: screenshots and journals of the failures in $artifacts"
  else
    rm -rf "$artifacts"
  fi
fi
echo "system test: $(( ($(date +%s) - start + 30) / 60 )) min in all"
echo "$passed passed, $failed failed"
exit "$status"
