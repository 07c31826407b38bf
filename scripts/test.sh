#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the C++
# suites (unit tests, the real binary in a private network namespace), the
# Debian package checks, and the display's unit and browser tests; the same
# C++ suites and package checks for arm64, cross-built and run under qemu;
# and the C++ suites built with AddressSanitizer and UndefinedBehaviorSanitizer;
# the native build with warnings as errors, then the layout and clang-tidy
# checks of scripts/lint.sh. Ends with the test runner's summary of the native run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh --test --package --arm64
(cd frontend && npm ci --no-audit --no-fund && npm run build)
(cd frontend && npm run lint)

# The arm64 side, from any other machine (on arm64 the run below is native).
if [ "$(dpkg --print-architecture)" != arm64 ]; then
  scripts/build.sh --arch arm64 --test --build-dir build-test-arm64
  (cd build-test-arm64 && ctest --output-on-failure --timeout 900 -R '^package_')
fi

# The C++ suites again under AddressSanitizer and UndefinedBehaviorSanitizer
# (ThreadSanitizer is a separate run: scripts/sanitize.sh thread).
scripts/sanitize.sh address --build-dir build-test-asan

# The native build stops at any compiler warning; then the tree's habits
# (layout, and clang-tidy over every file of that build: about 4 minutes on
# 2 cores) before its tests.
jobs="$(nproc)"
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Release -DORRERY_BUILD_TESTS=ON -DORRERY_WERROR=ON
cmake --build build-test -j "$jobs"
scripts/lint.sh build-test --all --jobs "$jobs"
cd build-test
ctest --output-on-failure -j "$jobs" --timeout 900
