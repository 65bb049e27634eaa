#!/usr/bin/env bash
# Installs every Debian package that building and testing quorvel needs.
# Idempotent: quiet and quick when everything is already there.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev nlohmann-json3-dev libsodium-dev libssl-dev libfmt-dev
  libboost1.81-dev ccache
  # a faster linker, used when present
  mold
  # the desktop shell
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libx11-dev libxcb1-dev libgl-dev
  # the pages' Chinese texts and their emoji (the due-date and other chips)
  fonts-noto-cjk fonts-noto-color-emoji
  # running the pages' tests: a virtual display, a window manager, X tools, node
  xvfb xauth openbox x11-utils xdotool wmctrl xinput imagemagick nodejs
  # a small tray host, for the tray's tests
  trayer
  # reading QR codes off screenshots, for the sync panel's tests
  zbar-tools
  # signing test updates, for the updater's tests
  minisign
  # computing the pairing's test vectors independently (ctypes on libsodium)
  python3
  # the relay's PostgreSQL store: libpq to build it, a server for its tests
  postgresql libpq-dev
  # network namespaces and veth pairs, for the LAN subnet tests
  iproute2
  # the fuzz targets' libFuzzer build, which a test checks
  clang-14 libclang-rt-14-dev
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

# Debian's own nodejs comes without npm (the NodeSource build bundles it).
if ! command -v npm >/dev/null 2>&1 && ! printf '%s\n' "${missing[@]}" | grep -qx npm; then
  missing+=(npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
