#!/usr/bin/env bash
# Builds the Windows programs and tests (scripts/build_windows.sh) and runs the tests under
# wine: a fresh wine prefix, a resident wine server and an Xvfb of their own, all ended on
# exit. Wine's own output goes to build-win/wine.log.
# Usage: scripts/test_windows.sh [ctest arguments...]
set -euo pipefail
# Descriptors inherited from the caller (a lock held around this script, say) are not passed
# on to wine's resident daemons, which could outlive the script. (Bash reads the script on 255.)
for fd in $(ls /proc/$$/fd); do
  if ((fd > 2 && fd != 255)); then eval "exec $fd>&-" 2>/dev/null || true; fi
done
here=$(cd "$(dirname "$0")/.." && pwd)
out=${NORVALE_WIN_BUILD:-$here/build-win}
bash "$here/scripts/build_windows.sh"

run=$(mktemp -d /tmp/norvale-wine.XXXXXX)
export HOME=$run
. "$here/scripts/wine_session.sh"
wineSession "$run" "$out/wine.log"
ctest --test-dir "$out/build" --output-on-failure "$@" 2>>"$out/wine.log"
