#!/usr/bin/env bash
# Installs what is missing, builds the kiosk in Release and starts it on port
# 3000 from the repository root.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORRERY_BUILD_TESTS=OFF
cmake --build build-release --target orrery_pi_kiosk
exec build-release/pi-kiosk/orrery_pi_kiosk
