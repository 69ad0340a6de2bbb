#!/usr/bin/env bash
# Installs, idempotently and as root, every Debian package that building, running and
# testing the host needs, then the pinned npm packages of the browser tests.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev
  libgtest-dev libgmock-dev
  nlohmann-json3-dev libcpp-httplib-dev libssl-dev libcurl4-openssl-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  libnice-dev libglib2.0-dev
  libopus-dev libopenh264-dev libyuv-dev
  libx11-dev libxext-dev libxtst-dev libxfixes-dev libxrandr-dev libxdamage-dev
  libpulse-dev pulseaudio pulseaudio-utils sox
  xvfb x11-utils x11-xserver-utils xdotool xclip ffmpeg
  iproute2 util-linux procps nftables openssl
  chromium
  python3-aiortc
  libsystemd-dev systemd dbus python3-dbusmock
  coturn
  dpkg-dev lintian fakeroot liburiparser-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js with npm comes with the machine (a newer build than Debian's); Debian's npm would
# conflict with it, so it is only installed where no node is present.
if ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nodejs npm
fi

if [ -f "$here/tests/e2e/package-lock.json" ]; then
  if [ ! -d "$here/tests/e2e/node_modules/puppeteer-core" ]; then
    (cd "$here/tests/e2e" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
