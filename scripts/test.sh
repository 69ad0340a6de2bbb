#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite: unit tests, the programs
# against Xvfb and PulseAudio, and the browser end-to-end tests. The host's and the
# capture's unit tests run again under AddressSanitizer/UBSan and under ThreadSanitizer,
# each fuzz target runs for 15 s, and the Windows programs' tests run under wine
# (NORVALE_TEST_WINDOWS=0 skips them).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
# Each step's time, so that a slow step shows in CI's output.
step() { printf '\n== %s (%d s in)\n' "$1" "$SECONDS"; }
step setup
bash scripts/setup.sh --test
step build
bash scripts/build.sh

# The Windows programs (cross-built with MinGW-w64, libopus and GoogleTest first, once per
# build-win) build in the background from here on, in a session of their own. This kernel
# shares the CPU between sessions before nice values count inside one, so the session's own
# group gets the lowest weight: until the browser tests the build takes only what the steps
# below leave idle; it is stopped while the browser tests time what the page sees, and gets
# an equal share during the fuzz step, whose runs last their 15 s whatever the load. Its
# tests then run under wine. NORVALE_TEST_WINDOWS=0 leaves the Windows step out.
windows=${NORVALE_TEST_WINDOWS:-1}
if [[ $windows != 0 ]]; then
  winLog=$(mktemp /tmp/norvale-build-win.XXXXXX)
  winSession=$winLog.session
  # setsid waits for the build when it has to fork (a caller with job control); the session's
  # number is the first thing the build's shell writes.
  setsid -w bash -c 'echo $$ >"$0"; echo 19 >/proc/self/autogroup 2>/dev/null
    exec nice -n 19 bash scripts/build_windows.sh' "$winSession" >"$winLog" 2>&1 &
  winBuild=$!
fi
# Every process of the Windows build's session (ninja starts its compilers in groups of
# their own): signal, or a new priority.
winSid() { [[ $windows != 0 && -s $winSession ]] && cat "$winSession"; }
winSignal() {
  local sid
  sid=$(winSid) || return 0
  pkill "-$1" -s "$sid" 2>/dev/null || true
}
# A run that ends early leaves no part of the build behind, stopped or running.
trap 'winSignal KILL; [[ $windows == 0 ]] || rm -f "$winSession"' EXIT
winFullShare() {
  local sid
  sid=$(winSid) || return 0
  echo 0 >"/proc/$sid/autogroup" 2>/dev/null || true
  pgrep -s "$sid" | xargs -r renice -n 0 -p >/dev/null 2>&1 || true
}

# One clang build carries AddressSanitizer, UBSan and libFuzzer's coverage: the host's unit
# tests, the media backend with its real child processes and the fuzz targets all run from it.
export FUZZ_DIR=$here/build-asan FUZZ_BUILD_TYPE=Debug
step "sanitizer builds"
FUZZ_STEP=build bash scripts/fuzz.sh 15
ninja -C build-asan host_unit_tests host_media_backend_tests capture_unit_tests
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVALE_TSAN=ON -DNORVALE_BUILD_AUDIO=OFF >/dev/null
ninja -C build-tsan host_unit_tests capture_unit_tests

# Tests without a browser run two at a time; the browser tests one at a time (each decodes
# video, and some time what the page sees).
status=0
step "unit tests under ASan/UBSan"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan -L host-unit -j2 --output-on-failure || status=1
# GLib and GStreamer keep process-lifetime allocations that the leak checker would report.
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-asan -L host-media --output-on-failure || status=1
# The capture's unit tests but the rate tests (a minute of noise pictures drawn by
# instrumented code; the optimised build runs them).
captureSanTests() { "build-$1/tests/capture/capture_unit_tests" --gtest_brief=1 '--gtest_filter=-EncoderRate.*'; }
ASAN_OPTIONS=detect_leaks=1 captureSanTests asan || status=1
step "unit tests under TSan"
TSAN_OPTIONS="halt_on_error=1 suppressions=$here/tests/tsan.supp" ctest --test-dir build-tsan -L host-unit -j2 --output-on-failure || status=1
TSAN_OPTIONS="halt_on_error=1 suppressions=$here/tests/tsan.supp" captureSanTests tsan || status=1
step "tests of the optimised build"
ctest --test-dir build -E '^e2e_' -j2 --output-on-failure || status=1
step "browser tests"
winSignal STOP
ctest --test-dir build -R '^e2e_' --output-on-failure || status=1
winSignal CONT
winFullShare
# Every parser of outside bytes under libFuzzer, a short run each.
step "fuzz targets (the Windows programs building meanwhile)"
FUZZ_STEP=run bash scripts/fuzz.sh 15 || status=1
if [[ $windows != 0 ]]; then
  winStatus=0
  wait "$winBuild" || winStatus=$?
  step "Windows programs under wine"
  if [[ $winStatus != 0 ]]; then
    cat "$winLog"
    echo "the Windows build failed (exit status $winStatus)" >&2
    status=1
  else
    bash scripts/test_windows.sh || status=1
    # deskhost.exe with a browser device, where the WebRTC engine has been built
    # (scripts/build_windows.sh --engine, about 32 minutes, is not part of this run).
    if [[ -f ${NORVALE_WIN_BUILD:-$here/build-win}/build/bin/deskhost.exe ]]; then
      step "deskhost.exe under wine with a browser device"
      bash tests/e2e/wine_host.sh || status=1
    fi
  fi
  rm -f "$winLog"
fi
step done
exit $status
