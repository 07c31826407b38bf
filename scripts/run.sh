#!/usr/bin/env bash
# Installs what is missing, builds the display and the kiosk in Release and
# starts the kiosk on port 3000 from the repository root.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh
if ! (cd frontend && npm ci --no-audit --no-fund && npm run build); then
  echo "warning: the display could not be built; the kiosk starts with its API only" >&2
fi
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORRERY_BUILD_TESTS=OFF
cmake --build build-release --target orrery_pi_kiosk
exec build-release/pi-kiosk/orrery_pi_kiosk
