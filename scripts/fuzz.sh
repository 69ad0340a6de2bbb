#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UBSan) into build-fuzz/ (or
# $FUZZ_DIR) and runs each over its seed corpus for the given seconds (default 20). New
# inputs stay in the build folder; a crash leaves its input there and fails the run.
#   scripts/fuzz.sh [seconds] [extra ctest arguments]
# FUZZ_STEP=build only builds, FUZZ_STEP=run only runs what is built (the long runs of
# bench/fuzz_long.sh build under the shared build lock and run outside it).
# FUZZ_BUILD_TYPE=Debug builds unoptimised, with assertions: a third less compile time for
# short runs (the test suite's), at fewer inputs a second.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-20}
shift || true
step=${FUZZ_STEP:-all}
dir=$(realpath -m "${FUZZ_DIR:-$here/build-fuzz}")
CC=clang CXX=clang++ cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${FUZZ_BUILD_TYPE:-RelWithDebInfo}" \
  -DNORVALE_FUZZ=ON -DNORVALE_FUZZ_SECONDS="$secs" >/dev/null
if [ "$step" != run ]; then
  mapfile -t targets < <(ninja -C "$dir" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
  if ((${#targets[@]} == 0)); then
    echo "fuzz.sh: no fuzz targets" >&2
    exit 1
  fi
  ninja -C "$dir" "${targets[@]}"
fi
if [ "$step" != build ]; then
  # The targets are independent single-threaded processes: two at a time.
  ctest --test-dir "$dir" -L fuzz -j2 --output-on-failure "$@"
fi
