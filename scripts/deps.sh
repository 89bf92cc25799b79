#!/usr/bin/env bash
# The one list of Debian packages Morvane needs to build, run and test.
# Sourced by scripts/run and scripts/test; installs only what is missing.
set -euo pipefail

MORVANE_PACKAGES=(
  cmake make ninja-build g++ pkg-config ca-certificates git python3
  qt6-base-dev qtkeychain-qt6-dev libcurl4-openssl-dev libssl-dev libxcb1-dev
  libavformat-dev libavcodec-dev libavutil-dev
  dbus-daemon ccache gnome-keyring iproute2
  qt6-svg-dev qt6-translations-l10n xvfb xauth fonts-noto-cjk
)

morvane_install_deps() {
  local missing=()
  local p
  for p in "${MORVANE_PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

morvane_build() {
  local root="$1"
  local type="${2:-RelWithDebInfo}"
  local launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${launcher[@]}"
  cmake --build "$root/build" -j "$(nproc)"
}
