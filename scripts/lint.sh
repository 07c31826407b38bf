#!/usr/bin/env bash
# Checks the C++ tree's habits: every file laid out as .clang-format says, and
# every translation unit of a configured build clean under .clang-tidy's
# checks. Exits non-zero on any finding.
#
#   scripts/lint.sh [BUILD_DIR] [--jobs N] [--all] [--format-only | --tidy-only]
#
# The layout check reads every tracked .cpp/.hpp file and takes seconds; it
# needs no build (--format-only runs it alone). BUILD_DIR (default build-test)
# is a configured build of this tree; its compile_commands.json says which
# files clang-tidy checks and with which flags. clang-tidy reads the
# program's and libraries' files and the test support (with every header of
# ours they include); --all adds the test suites (all 68 files: about 4
# minutes on 2 cores).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

usage() { echo "usage: $0 [BUILD_DIR] [--jobs N] [--all] [--format-only | --tidy-only]" >&2; exit 2; }
build_dir="" jobs="$(nproc)" all=0 format=1 tidy=1
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs) [ $# -ge 2 ] || usage; jobs="$2"; shift 2 ;;
    --all) all=1; shift ;;
    --format-only) tidy=0; shift ;;
    --tidy-only) format=0; shift ;;
    -*) usage ;;
    *) [ -z "$build_dir" ] || usage; build_dir="$1"; shift ;;
  esac
done
[ "$format" = 1 ] || [ "$tidy" = 1 ] || usage

status=0
if [ "$format" = 1 ]; then
  mapfile -t sources < <(git ls-files '*.cpp' '*.hpp')
  if ! clang-format --dry-run --Werror "${sources[@]}"; then
    echo "lint: files differ from .clang-format (fix with: clang-format -i FILE)" >&2
    status=1
  fi
fi
[ "$tidy" = 1 ] || exit "$status"

build_dir="$(cd "${build_dir:-build-test}" && pwd)"
db="$build_dir/compile_commands.json"
[ -f "$db" ] || { echo "error: no $db (configure the build first)" >&2; exit 2; }

# The build's own translation units that live in this tree (not generated ones).
mapfile -t units < <(python3 - "$db" "$root" "$build_dir" "$all" <<'PY'
import json, os, sys
db, root, build, every = sys.argv[1:]
suites = ("core/tests/", "platform/tests/", "tests/e2e/", "tests/soak/")
for entry in json.load(open(db)):
    f = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    if not f.startswith(root + "/") or f.startswith(build + "/"):
        continue
    if every == "1" or not os.path.relpath(f, root).startswith(suites):
        print(f)
PY
)
[ "${#units[@]}" -gt 0 ] || { echo "error: no translation units in $db" >&2; exit 2; }
# The compiler's warnings are g++'s business (the build with ORRERY_WERROR):
# clang would turn its own, and g++ options it does not know, into errors.
if ! printf '%s\n' "${units[@]}" | sort -u |
     xargs -P "$jobs" -n 1 clang-tidy -p "$build_dir" --quiet --extra-arg=-Wno-error; then
  echo "lint: clang-tidy found problems" >&2
  status=1
fi
exit "$status"
