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
export WINEPREFIX=$run/prefix WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml=" HOME=$run
xvfbPid=
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  [[ -n $xvfbPid ]] && kill "$xvfbPid" 2>/dev/null && wait "$xvfbPid" 2>/dev/null
  rm -rf "$run"
}
trap cleanup EXIT

# A display of our own: windows, the clipboard and injected input need one.
for n in $(seq 140 199); do
  [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$run/xvfb.log" 2>&1 &
  xvfbPid=$!
  for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.05; done
  if [[ -e /tmp/.X11-unix/X$n ]]; then export DISPLAY=":$n"; break; fi
  kill "$xvfbPid" 2>/dev/null || true
  wait "$xvfbPid" 2>/dev/null || true
  xvfbPid=
done
[[ -n ${DISPLAY:-} ]] || { echo "no free X display for the Windows tests" >&2; exit 1; }

# The prefix is made once, by the first program; a resident server spares every later
# program the start-up (its output to a file: wine's daemons would hold a pipe open).
mkdir -p "$WINEPREFIX"
wineserver -p >"$out/wine.log" 2>&1 </dev/null || { cat "$out/wine.log" >&2; exit 1; }
wine wineboot -i >>"$out/wine.log" 2>&1 </dev/null || { tail -20 "$out/wine.log" >&2; exit 1; }
ctest --test-dir "$out/build" --output-on-failure "$@" 2>>"$out/wine.log"
