#!/usr/bin/env bash
# Installs the Debian 12 packages the kiosk needs to build, and with --test also
# what its tests need. Only missing packages are installed; run as root (or with sudo).
set -euo pipefail

# Libraries the program links; for a cross build they are needed for the
# target architecture as well.
lib_pkgs=(libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libfmt-dev libspdlog-dev libsystemd-dev)
test_lib_pkgs=(libgtest-dev libgmock-dev)
build_pkgs=(build-essential cmake ninja-build pkg-config "${lib_pkgs[@]}" ca-certificates openssl)
test_pkgs=("${test_lib_pkgs[@]}" libbenchmark-dev iproute2 util-linux
  clang-format clang-tidy python3)
# Making and checking the Debian packages.
package_pkgs=(dpkg-dev fakeroot lintian systemd file curl)
# The whole-machine test (scripts/system-test.sh): both emulators (they run
# without KVM), qemu-img, debootstrap, and qemu-user with binfmt_misc for the
# second stage of an arm64 image made on another architecture.
system_pkgs=(qemu-system-x86 qemu-system-arm qemu-utils qemu-user-static debootstrap
  e2fsprogs openssl python3 dpkg-dev)

cross_arch=""
want=("${build_pkgs[@]}")
# The display is built with Node.js and npm; a machine that already has them
# (from any source) keeps its own.
command -v node >/dev/null || want+=(nodejs)
command -v npm >/dev/null || want+=(npm)
for arg in "$@"; do
  case "$arg" in
    --test)
      want+=("${test_pkgs[@]}")
      [ -x /usr/bin/chromium ] || want+=(chromium)
      ;;
    --package) want+=("${package_pkgs[@]}") ;;
    --system) want+=("${system_pkgs[@]}") ;;
    --arm64)
      # From another architecture: the cross compiler, the arm64 libraries
      # (Debian multiarch) and qemu to run the arm64 tests. On arm64 itself
      # the native packages above are all it takes.
      if [ "$(dpkg --print-architecture)" != arm64 ]; then
        cross_arch=arm64
        want+=(crossbuild-essential-arm64 qemu-user-static)
        for p in "${lib_pkgs[@]}" "${test_lib_pkgs[@]}"; do want+=("$p:arm64"); done
      fi
      ;;
    --bench) want+=("${test_pkgs[@]}" wrk nginx-light curl libexpat1-dev) ;;
    *) echo "usage: $0 [--test] [--package] [--system] [--arm64] [--bench]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! sudo -n true 2>/dev/null; then
    echo "error: missing Debian packages; install them as root:${cross_arch:+ dpkg --add-architecture $cross_arch && apt-get update &&} apt-get install ${missing[*]}" >&2
    exit 1
  fi
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if [ -n "${cross_arch:-}" ] && ! dpkg --print-foreign-architectures | grep -qx "$cross_arch"; then
  $SUDO dpkg --add-architecture "$cross_arch"
fi
# Wait for another apt or dpkg run instead of failing at once.
apt_opts=(-o DPkg::Lock::Timeout=600)
$SUDO apt-get "${apt_opts[@]}" update -qq
$SUDO apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends "${missing[@]}"
