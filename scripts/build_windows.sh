#!/usr/bin/env bash
# Cross-builds the Windows programs and their unit tests on Debian with MinGW-w64, as root:
# installs the compilers (posix threads) and wine with apt, builds the libraries the Windows
# programs need from Debian's own sources into build-win/prefix (libopus from its source
# package, GoogleTest from the googletest package's sources), then the Windows targets into
# build-win/build. Every step is skipped when its result is already there.
# With --engine it first cross-builds the WebRTC engine (GLib, GStreamer with webrtcbin,
# libnice and what they need) into the same prefix (scripts/build_windows_engine.sh); once
# the engine is there, deskhost.exe is among the Windows targets.
# Usage: scripts/build_windows.sh [--engine] [ninja targets...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${NORVALE_WIN_BUILD:-$here/build-win}
prefix=$out/prefix
jobs=${NORVALE_JOBS:-2}
mkdir -p "$out" "$prefix"
engine=
if [[ ${1:-} == --engine ]]; then
  engine=1
  shift
fi

packages=(nlohmann-json3-dev g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  wine wine64 googletest dpkg-dev cmake ninja-build xvfb)
[[ -z $engine ]] || packages+=(meson pkg-config python3 perl make bison flex libglib2.0-dev-bin libz-mingw-w64-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq -o DPkg::Lock::Timeout=900 --no-install-recommends "${missing[@]}" >/dev/null
fi

# Source packages through an apt configuration of the build's own (its own deb-src list and
# state folders), leaving the machine's apt configuration as it is.
aptConf() {
  local a=$out/apt
  mkdir -p "$a/lists/partial" "$a/cache/archives/partial" "$a/sources.list.d"
  if [[ ! -f $a/sources.list ]]; then
    local suite
    suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
    printf 'deb-src http://deb.debian.org/debian %s main\n' "$suite" >"$a/sources.list"
  fi
  cat >"$a/apt.conf" <<CONF
Dir::State "$a";
Dir::State::Lists "$a/lists";
Dir::State::status "/var/lib/dpkg/status";
Dir::Cache "$a/cache";
Dir::Etc::SourceList "$a/sources.list";
Dir::Etc::SourceParts "$a/sources.list.d";
APT::Sandbox::User "root";
CONF
  export APT_CONFIG=$a/apt.conf
  [[ -f $a/lists/.updated ]] || { apt-get update -qq && touch "$a/lists/.updated"; }
}

# GoogleTest for the Windows unit tests, from Debian's googletest sources (GoogleTest only:
# no test uses GoogleMock). Its one large source keeps one core busy, so it builds in the
# background while libopus builds.
gtestPid=
if [[ ! -f $prefix/lib/libgtest.a ]]; then
  b=$out/gtest-build
  (cmake -S /usr/src/googletest -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-mingw64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DNORVALE_WIN_PREFIX="$prefix" \
    -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=OFF &&
    ninja -C "$b" -j"$jobs" && ninja -C "$b" install) >"$out/gtest-build.log" 2>&1 &
  gtestPid=$!
fi

# libopus for norvale-audio.exe: only the static library, with the source's own CMake build
# and Ninja (less than half the time of its configure script and make).
if [[ ! -f $prefix/lib/libopus.a ]]; then
  src=$out/src
  if ! compgen -G "$src/opus-*/CMakeLists.txt" >/dev/null; then
    aptConf
    mkdir -p "$src"
    (cd "$src" && apt-get source -qq --download-only opus >/dev/null && dpkg-source -x --no-check ./opus_*.dsc >/dev/null)
  fi
  dir=$(compgen -G "$src/opus-*/CMakeLists.txt" | head -1)
  dir=${dir%/CMakeLists.txt}
  # The 1.3.1 release leaves out opus_buildtype.cmake, which only picks a default build type
  # (given here).
  [[ -f $dir/opus_buildtype.cmake ]] || : >"$dir/opus_buildtype.cmake"
  b=$out/opus-build
  rm -rf "$b"
  (cmake -S "$dir" -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-mingw64.cmake" \
    -DNORVALE_WIN_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DOPUS_BUILD_PROGRAMS=OFF -DOPUS_STACK_PROTECTOR=OFF \
    -DOPUS_INSTALL_CMAKE_CONFIG_MODULE=OFF &&
    ninja -C "$b" -j"$jobs" && ninja -C "$b" install) >"$out/opus-build.log" 2>&1 || {
    tail -20 "$out/opus-build.log"
    [[ -z $gtestPid ]] || wait "$gtestPid" || true
    exit 1
  }
fi
if [[ -n $gtestPid ]] && ! wait "$gtestPid"; then
  tail -20 "$out/gtest-build.log"
  exit 1
fi

[[ -z $engine ]] || . "$here/scripts/build_windows_engine.sh"

# nlohmann-json is headers only: Debian's copy serves both platforms.
mkdir -p "$prefix/include"
[[ -e $prefix/include/nlohmann ]] || ln -s /usr/include/nlohmann "$prefix/include/nlohmann"

cmake -S "$here" -B "$out/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-mingw64.cmake" \
  -DNORVALE_WIN_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$out/build" -j"$jobs" "$@"
