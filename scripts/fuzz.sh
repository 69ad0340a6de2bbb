#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UBSan) into build-fuzz/ and
# runs each over its seed corpus for the given seconds (default 20). New inputs stay in
# build-fuzz/; a crash leaves its input there and fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-20}
dir="$here/build-fuzz"
CC=clang CXX=clang++ cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNORVALE_FUZZ=ON -DNORVALE_FUZZ_SECONDS="$secs" >/dev/null
mapfile -t targets < <(ninja -C "$dir" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
if ((${#targets[@]} == 0)); then
  echo "fuzz.sh: no fuzz targets" >&2
  exit 1
fi
ninja -C "$dir" "${targets[@]}"
# The targets are independent single-threaded processes: two at a time.
ctest --test-dir "$dir" -L fuzz -j2 --output-on-failure
