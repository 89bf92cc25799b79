#!/usr/bin/env bash
# Builds and runs bench_bridge_load (see bench/bridge_load.cpp); installs wrk when missing.
# Usage: bench/bridge-load.sh [wrk seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/deps.sh"
if ! command -v wrk >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  morvane_install_deps wrk
fi
morvane_build "$root" "${MORVANE_BUILD_TYPE:-RelWithDebInfo}"
export QT_QPA_PLATFORM=offscreen
"$root/build/bench/bench_bridge_load" "${1:-10}"
