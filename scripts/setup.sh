#!/usr/bin/env bash
# Installs, idempotently and as root, the Debian packages that building and running the host
# need (scripts/run.sh). With --test it also installs what the test suite adds
# (scripts/test.sh): the browsers and other devices, the sanitizer and fuzzing toolchain, the
# service and package checks, and the pinned npm packages of the browser tests.
# Usage: scripts/setup.sh [--test]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# Building (scripts/build.sh also builds the unit tests) and running the host, with the
# embedded desktop scripts/run.sh starts where there is no display: Xvfb, a PulseAudio null
# sink, a grey background, the openbox window manager and an xterm.
run_packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev
  nlohmann-json3-dev libcpp-httplib-dev libssl-dev libcurl4-openssl-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  libnice-dev libglib2.0-dev
  libopus-dev libopenh264-dev libyuv-dev
  libx11-dev libxext-dev libxtst-dev libxfixes-dev libxrandr-dev libxdamage-dev
  libpulse-dev libsystemd-dev
  pulseaudio pulseaudio-utils xvfb x11-xserver-utils openbox xterm fonts-dejavu-core
  iproute2 openssl
)

# What the tests add: clang with libFuzzer and the sanitizers, X and sound tools the tests
# drive the desktop with, the devices (Chromium, Firefox ESR, aiortc), network namespaces and
# firewall rules, stand-ins for systemd and logind on a private D-Bus, a TURN client, and the
# package checks. Firefox decodes H.264 with FFmpeg's libavcodec, which ffmpeg brings. lld
# links the builds' test programs faster. MinGW-w64 (posix threads), Debian's GoogleTest
# sources and wine are for the Windows programs and their tests (scripts/test_windows.sh):
# installing them here puts them in the same apt transaction as the rest.
test_packages=(
  clang libclang-rt-14-dev clang-format lld
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  wine wine64 googletest
  x11-utils xauth xdotool xclip ffmpeg sox
  util-linux procps nftables
  chromium firefox-esr
  python3-aiortc
  systemd dbus python3-dbusmock
  coturn
  dpkg-dev lintian fakeroot
)

packages=("${run_packages[@]}")
tests=0
case "${1:-}" in
  --test) tests=1; packages+=("${test_packages[@]}") ;;
  "") ;;
  *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

((tests)) || exit 0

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
