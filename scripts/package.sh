#!/usr/bin/env bash
# Builds, tests and packages the kiosk as two Debian packages:
#   orrery-kiosk_VERSION_ARCH.deb          the server and its display, as the
#                                          sandboxed service orrery-kiosk
#   orrery-kiosk-display_VERSION_all.deb   cage and Chromium on tty1 at boot,
#                                          and the watcher that restarts them
#                                          when the page stops rendering
# building with scripts/build.sh --test (which runs the C++ tests) and the
# display with npm, then checking both packages with tests/package/
# check-package.sh (contents, units, lintian, the packaged server answering).
# Prints the path of the display package, then, as its last line, the path of
# the server package.
#
#   scripts/package.sh [--build-dir DIR] [--out-dir DIR] [--no-test] [--no-build] amd64|arm64
#
# --build-dir  the build tree (default build-ARCH, as scripts/build.sh)
# --out-dir    where the .deb files go (default BUILD/packages)
# --no-test    no test suites and no package checks
# --no-build   package what is already built: BUILD/pi-kiosk/orrery_pi_kiosk
#              and frontend/dist; builds nothing, checks nothing
# The version is the one of project() in the root CMakeLists.txt. On a shared
# machine, wrap the whole run in flock /tmp/orrery-build.lock.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

die() { echo "package.sh: $*" >&2; exit 1; }

arch="" build_dir="" out_dir="" run_tests=1 do_build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="${2:?--build-dir needs a directory}"; shift 2 ;;
    --out-dir) out_dir="${2:?--out-dir needs a directory}"; shift 2 ;;
    --no-test) run_tests=0; shift ;;
    --no-build) do_build=0; run_tests=0; shift ;;
    amd64|arm64) arch="$1"; shift ;;
    *) echo "usage: $0 [--build-dir DIR] [--out-dir DIR] [--no-test] [--no-build] amd64|arm64" >&2; exit 2 ;;
  esac
done
[ -n "$arch" ] || { echo "usage: $0 [--build-dir DIR] [--out-dir DIR] [--no-test] [--no-build] amd64|arm64" >&2; exit 2; }
build_dir="$(realpath -m "${build_dir:-$root/build-$arch}")"
out_dir="$(realpath -m "${out_dir:-$build_dir/packages}")"

version="$(sed -n 's/^project([[:alnum:]_]* VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
[ -n "$version" ] || die "no project(... VERSION x.y.z ...) in $root/CMakeLists.txt"

# The packaging tools: installed when missing by scripts/install-deps.sh (which
# says in one line what to install when it cannot); with --no-build only
# checked.
if [ "$do_build" -eq 1 ]; then
  "$root/scripts/install-deps.sh" --package >&2
else
  need=()
  for p in dpkg-dev lintian systemd file curl; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
  done
  [ ${#need[@]} -eq 0 ] || die "missing packages: ${need[*]} (install them: sudo scripts/install-deps.sh --package)"
fi

host_arch="$(dpkg --print-architecture)"
triplet="$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)"
strip_tool=strip
[ "$arch" = "$host_arch" ] || strip_tool="$triplet-strip"

if [ "$do_build" -eq 1 ]; then
  [ -x "$root/scripts/build.sh" ] || die "scripts/build.sh is missing"
  build_args=(--arch "$arch" --build-dir "$build_dir")
  [ "$run_tests" -eq 1 ] && build_args+=(--test)
  "$root/scripts/build.sh" "${build_args[@]}" >&2
  (cd "$root/frontend" && npm ci --no-audit --no-fund && npm run build) >&2
fi

binary="$build_dir/pi-kiosk/orrery_pi_kiosk"
dist="$root/frontend/dist"
[ -x "$binary" ] || die "no program at $binary (build it, or drop --no-build)"
[ -f "$dist/index.html" ] || die "no display at $dist (cd frontend && npm ci && npm run build)"
case "$arch" in
  amd64) machine="x86-64" ;;
  arm64) machine="ARM aarch64" ;;
esac
file -b "$binary" | grep -q "$machine" || die "$binary is not an $arch program: $(file -b "$binary")"
command -v "$strip_tool" >/dev/null || die "missing $strip_tool (install binutils-$triplet, or run scripts/build.sh --arch $arch)"
if [ "$arch" != "$host_arch" ]; then
  dpkg-query -W -f='${Status}' "libc6:$arch" 2>/dev/null | grep -q 'install ok installed' ||
    die "missing libc6:$arch and the other $arch libraries (run scripts/build.sh --arch $arch)"
fi
default_url="$(sed -n 's/^ORRERY_DEFAULT_MISSIONS_CONFIG_URL:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null)"
[ -n "$default_url" ] || die "no ORRERY_DEFAULT_MISSIONS_CONFIG_URL in $build_dir/CMakeCache.txt"

# Every file gets the time of the last commit, so the same tree gives the same
# packages.
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
pkg="$root/packaging"
mkdir -p "$work/debian" "$out_dir"
cp "$pkg/control" "$work/debian/control"
maintainer="$(sed -n 's/^Maintainer: //p' "$pkg/control")"
{
  echo "orrery-kiosk ($version) stable; urgency=medium"
  echo
  echo "  * Version $version of the kiosk; its changes are in the project's history."
  echo
  echo " -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} >"$work/debian/changelog"

# doc_dir PKG: copyright, changelog and README.Debian of one package.
doc_dir() {
  local doc="$work/debian/$1/usr/share/doc/$1"
  install -d "$doc"
  install -m644 "$pkg/copyright" "$doc/copyright"
  gzip -9n <"$work/debian/changelog" >"$doc/changelog.gz"
  install -m644 "$pkg/$1/README.Debian" "$doc/README.Debian"
}

# finish PKG: maintainer scripts, conffiles, md5sums, control file, .deb.
finish() {
  local name="$1" root_dir="$work/debian/$1" deb
  install -d "$root_dir/DEBIAN"
  for s in postinst prerm postrm; do install -m755 "$pkg/$name/$s" "$root_dir/DEBIAN/$s"; done
  (cd "$root_dir" && find etc -type f 2>/dev/null | sort | sed 's|^|/|') >"$root_dir/DEBIAN/conffiles"
  [ -s "$root_dir/DEBIAN/conffiles" ] || rm "$root_dir/DEBIAN/conffiles"
  (cd "$root_dir" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
    >"$root_dir/DEBIAN/md5sums"
  chmod 644 "$root_dir/DEBIAN/md5sums"
  (cd "$work" && DEB_HOST_ARCH="$arch" dpkg-gencontrol -p"$name" -P"$root_dir" -T"debian/$name.substvars")
  find "$root_dir" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  deb="$out_dir/${name}_${version}_$(sed -n 's/^Architecture: //p' "$root_dir/DEBIAN/control").deb"
  dpkg-deb --root-owner-group -Zxz --build "$root_dir" "$deb" >/dev/null
  echo "$deb"
}

# The server package.
s="$work/debian/orrery-kiosk"
install -d "$s/DEBIAN"
install -D -m755 "$binary" "$s/usr/libexec/orrery-kiosk/orrery_pi_kiosk"
"$strip_tool" --remove-section=.comment --remove-section=.note "$s/usr/libexec/orrery-kiosk/orrery_pi_kiosk"
install -d "$s/usr/share/orrery-kiosk"
cp -r --no-preserve=mode,ownership "$dist" "$s/usr/share/orrery-kiosk/dist"
find "$s/usr/share/orrery-kiosk" -type d -exec chmod 755 {} + -o -type f -exec chmod 644 {} +
install -D -m644 "$pkg/orrery-kiosk/orrery-kiosk.service" "$s/lib/systemd/system/orrery-kiosk.service"
install -d "$s/etc/default"
sed "s|@DEFAULT_MISSIONS_CONFIG_URL@|$default_url|" "$pkg/orrery-kiosk/default" >"$s/etc/default/orrery-kiosk"
# Only root reads the settings: they may hold secrets (see the postinst).
chmod 600 "$s/etc/default/orrery-kiosk"
install -D -m644 "$pkg/orrery-kiosk/lintian-overrides" "$s/usr/share/lintian/overrides/orrery-kiosk"
doc_dir orrery-kiosk
(cd "$work" && DEB_HOST_ARCH="$arch" dpkg-shlibdeps -Tdebian/orrery-kiosk.substvars -edebian/orrery-kiosk/usr/libexec/orrery-kiosk/orrery_pi_kiosk)
server_deb="$(finish orrery-kiosk)"

# The display package.
d="$work/debian/orrery-kiosk-display"
install -D -m644 "$pkg/orrery-kiosk-display/orrery-kiosk-display.service" \
  "$d/lib/systemd/system/orrery-kiosk-display.service"
install -D -m644 "$pkg/orrery-kiosk-display/orrery-kiosk-display-watch.service" \
  "$d/lib/systemd/system/orrery-kiosk-display-watch.service"
install -D -m644 "$pkg/orrery-kiosk-display/orrery-kiosk-display-cec.service" \
  "$d/lib/systemd/system/orrery-kiosk-display-cec.service"
install -D -m644 "$pkg/orrery-kiosk-display/cec.rules" "$d/lib/udev/rules.d/60-orrery-kiosk-display-cec.rules"
install -D -m644 "$pkg/orrery-kiosk-display/pam" "$d/etc/pam.d/orrery-kiosk-display"
install -D -m644 "$pkg/orrery-kiosk-display/default" "$d/etc/default/orrery-kiosk-display"
install -d "$d/usr/lib/orrery-kiosk-display"
install -m755 "$pkg/orrery-kiosk-display/start-display" "$pkg/orrery-kiosk-display/watch" "$pkg/orrery-kiosk-display/cec" \
  "$d/usr/lib/orrery-kiosk-display/"
install -m644 "$pkg/orrery-kiosk-display/watch-rules.sh" "$pkg/orrery-kiosk-display/cec-rules.sh" \
  "$d/usr/lib/orrery-kiosk-display/"
"$pkg/orrery-kiosk-display/invisible-cursors.sh" "$d/usr/share/orrery-kiosk-display/icons"
doc_dir orrery-kiosk-display
install -d "$d/usr/share/doc/orrery-kiosk-display/examples"
install -m644 "$pkg/orrery-kiosk-display/labwc-autostart" "$pkg/orrery-kiosk-display/wayfire.ini" \
  "$d/usr/share/doc/orrery-kiosk-display/examples/"
: >"$work/debian/orrery-kiosk-display.substvars"
display_deb="$(finish orrery-kiosk-display)"

# Contents, control fields, units, lintian, and the packaged server answering
# in a private network namespace (an arm64 program runs under qemu).
if [ "$run_tests" -eq 1 ]; then
  if [ "$arch" != "$host_arch" ] && [ -z "${ORRERY_EMULATOR:-}" ] && command -v qemu-aarch64-static >/dev/null; then
    export ORRERY_EMULATOR=qemu-aarch64-static
  fi
  "$root/tests/package/check-package.sh" "$server_deb" "$display_deb" >&2 ||
    die "the packages failed their checks (above)"
fi

echo "$display_deb"
echo "$server_deb"
