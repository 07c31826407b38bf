#!/usr/bin/env bash
# Installs the Debian 12 packages the kiosk needs to build, and with --test also
# what its tests need. Only missing packages are installed; run as root (or with sudo).
set -euo pipefail

build_pkgs=(build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libfmt-dev libspdlog-dev ca-certificates openssl)
test_pkgs=(libgtest-dev libgmock-dev libbenchmark-dev iproute2 util-linux)
# Making and checking the Debian packages.
package_pkgs=(dpkg-dev fakeroot lintian systemd file curl)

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
    --bench) want+=("${test_pkgs[@]}" wrk nginx-light curl libexpat1-dev) ;;
    *) echo "usage: $0 [--test] [--package] [--bench]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
