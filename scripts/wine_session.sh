# Sourced by the scripts that run Windows programs under wine. wineSession RUN LOG [KEEP]
# makes a fresh wine prefix in RUN (a folder of the caller's own), starts an Xvfb (windows,
# the clipboard and injected input need a display; in a network namespace its abstract
# socket stays there) and a resident wine server (it spares every later program the
# start-up), and ends them all on exit, removing RUN. Wine's own output goes to the file LOG,
# never into a pipe (wine's daemons would hold it open); KEEP, if given, gets a copy of it.
wineSessionEnd() {
  wineserver -k >/dev/null 2>&1 || true
  [[ -n ${xvfbPid:-} ]] && kill "$xvfbPid" 2>/dev/null && wait "$xvfbPid" 2>/dev/null
  [[ -z ${wineKeep:-} ]] || cp "$wineLog" "$wineKeep" 2>/dev/null || true
  rm -rf "$wineRun"
}

wineSession() {
  wineRun=$1 wineLog=$2 wineKeep=${3:-}
  export WINEPREFIX=$wineRun/prefix WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
  xvfbPid=
  trap wineSessionEnd EXIT
  local n
  for n in $(seq 140 199); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$wineRun/xvfb.log" 2>&1 &
    xvfbPid=$!
    for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.05; done
    if [[ -e /tmp/.X11-unix/X$n ]]; then export DISPLAY=":$n"; break; fi
    kill "$xvfbPid" 2>/dev/null || true
    wait "$xvfbPid" 2>/dev/null || true
    xvfbPid=
  done
  [[ -n ${DISPLAY:-} ]] || { echo "no free X display for wine" >&2; exit 1; }
  mkdir -p "$WINEPREFIX"
  wineserver -p >"$wineLog" 2>&1 </dev/null || { cat "$wineLog" >&2; exit 1; }
  wine wineboot -i >>"$wineLog" 2>&1 </dev/null || { tail -20 "$wineLog" >&2; exit 1; }
}
