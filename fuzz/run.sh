#!/bin/sh
# Builds the fuzz targets with clang in their own build directory and runs one.
#
#   fuzz/run.sh [TARGET] [SECONDS] [libFuzzer flags...]
#
# TARGET is dsn_xml_fuzz (the default), horizons_fuzz, catalogue_fuzz or
# request_fuzz; SECONDS defaults to 60. The corpus grows in
# BUILD/corpus/TARGET, seeded from the matching fixtures (and from
# fuzz/seeds/TARGET when there is one, see fuzz/seeds/SOURCES; the built-in
# catalogue for catalogue_fuzz); crashes land in
# BUILD/artifacts/TARGET. BUILD is build-fuzz at the project root unless
# ORRERY_FUZZ_BUILD_DIR says otherwise; fixtures are read from
# ORRERY_FIXTURES_DIR (default tests/fixtures).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-dsn_xml_fuzz}
seconds=${2:-60}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] && shift

build=${ORRERY_FUZZ_BUILD_DIR:-$root/build-fuzz}
fixtures=${ORRERY_FIXTURES_DIR:-$root/tests/fixtures}

case $target in
  dsn_xml_fuzz) seed_pattern='dsn*.xml' ;;
  horizons_fuzz) seed_pattern='horizons-*' ;;
  catalogue_fuzz) seed_pattern='missions*.json' ;;
  request_fuzz) seed_pattern='request-*' ;;
  *) echo "unknown fuzz target: $target" >&2; exit 2 ;;
esac

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "$target" -j1

corpus=$build/corpus/$target
seeds=$build/seeds/$target
artifacts=$build/artifacts/$target
mkdir -p "$corpus" "$seeds" "$artifacts"
extra=
[ "$target" = catalogue_fuzz ] && extra=$root/core/missions.json
for f in "$fixtures"/$seed_pattern $extra "$root/fuzz/seeds/$target"/*; do
  [ -f "$f" ] && cp "$f" "$seeds/"
done

set -- -max_total_time="$seconds" -artifact_prefix="$artifacts/" "$@"
dict=$root/fuzz/$target.dict
[ -f "$dict" ] && set -- -dict="$dict" "$@"

exec "$build/$target" "$@" "$corpus" "$seeds"
