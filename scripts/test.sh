#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (C++ suites,
# the real binary in a private network namespace, the display's unit tests
# and its browser tests); ends with the test runner's summary.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh --test
(cd frontend && npm ci --no-audit --no-fund && npm run build)
jobs="$(nproc)"
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Release -DORRERY_BUILD_TESTS=ON
cmake --build build-test -j "$jobs"
cd build-test
ctest --output-on-failure -j "$jobs" --timeout 900
