#!/usr/bin/env bash
# Builds the kiosk in Release, for this machine or for arm64 (a cross build
# from any other Debian 12 machine), and with --test also builds and runs its
# C++ test suites (the arm64 ones under qemu when cross-built). Installs the
# Debian packages it needs when they are missing.
#
#   scripts/build.sh [--arch amd64|arm64] [--test] [--build-dir DIR] [--jobs N]
#
# The program lands in BUILD/pi-kiosk/orrery_pi_kiosk; BUILD is build-ARCH at
# the repository root unless --build-dir says otherwise. Parallel jobs follow
# the memory available (one per 1.5 GB; the heaviest files take about 1.4 GB
# each), so a 2 GB Raspberry Pi builds with one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

usage() { echo "usage: $0 [--arch amd64|arm64] [--test] [--build-dir DIR] [--jobs N]" >&2; exit 2; }
host_arch="$(dpkg --print-architecture)"
arch="$host_arch" test=0 build_dir="" jobs=""
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) [ $# -ge 2 ] || usage; arch="$2"; shift 2 ;;
    --test) test=1; shift ;;
    --build-dir) [ $# -ge 2 ] || usage; build_dir="$2"; shift 2 ;;
    --jobs) [ $# -ge 2 ] || usage; jobs="$2"; shift 2 ;;
    *) usage ;;
  esac
done
case "$arch" in amd64|arm64) ;; *) usage ;; esac
build_dir="${build_dir:-$root/build-$arch}"

deps=()
[ "$test" = 1 ] && deps+=(--test)
cmake_args=(-G Ninja -DCMAKE_BUILD_TYPE=Release)
if [ "$arch" != "$host_arch" ]; then
  [ "$arch" = arm64 ] || { echo "error: cross builds go to arm64 only (this machine is $host_arch)" >&2; exit 2; }
  deps+=(--arm64)
  cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake")
fi
"$root/scripts/install-deps.sh" "${deps[@]}"

if [ -z "$jobs" ]; then
  avail_kb="$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)"
  jobs=$(( avail_kb / (1536 * 1024) ))
  [ "$jobs" -ge 1 ] || jobs=1
  [ "$jobs" -le "$(nproc)" ] || jobs="$(nproc)"
fi

if [ "$test" = 1 ]; then
  cmake -S "$root" -B "$build_dir" "${cmake_args[@]}" -DORRERY_BUILD_TESTS=ON
  cmake --build "$build_dir" -j "$jobs"
  # The display's tests and the package test have their own commands
  # (scripts/test.sh, scripts/package.sh).
  (cd "$build_dir" && ctest --output-on-failure -j "$(nproc)" --timeout 900 -E '^(frontend_|package_)')
else
  cmake -S "$root" -B "$build_dir" "${cmake_args[@]}" -DORRERY_BUILD_TESTS=OFF
  cmake --build "$build_dir" -j "$jobs" --target orrery_pi_kiosk
fi
