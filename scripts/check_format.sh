#!/usr/bin/env bash
# Checks that the C++ sources of the three programs, their tests and benchmarks follow .clang-format;
# prints the files that do not and exits 1. With --fix, formats them in place.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -co --exclude-standard 'host/*.cpp' 'host/*.h' 'capture/*.cpp' 'capture/*.h' \
  'audio/*.cpp' 'audio/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
bad=0
for f in "${files[@]}"; do
  if ! clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then
    echo "not formatted: $f (scripts/check_format.sh --fix)"
    bad=1
  fi
done
exit $bad
