#!/usr/bin/env bash
# Packages the program of an existing build tree and the built display
# (frontend/dist) without building anything, then checks the packages.
#   package_test.sh BUILD_DIR ARCH
# Exits 77 (skipped) when dpkg-deb is not installed.
set -euo pipefail
command -v dpkg-deb >/dev/null || { echo "dpkg-deb is not installed: skipped"; exit 77; }
here="$(cd "$(dirname "$0")" && pwd)"
build_dir="${1:?usage: $0 BUILD_DIR ARCH}"
arch="${2:?usage: $0 BUILD_DIR ARCH}"

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
made="$("$here/../../scripts/package.sh" --no-build --build-dir "$build_dir" --out-dir "$out" "$arch")"
server_deb="$(tail -1 <<<"$made")"
display_deb="$(grep -- '-display_' <<<"$made")"
ls -l "$server_deb" "$display_deb"
"$here/check-package.sh" "$server_deb" "$display_deb"
