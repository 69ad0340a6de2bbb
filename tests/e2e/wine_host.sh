#!/usr/bin/env bash
# deskhost.exe under wine, in a network namespace of its own (tests/e2e/netns.sh), answering a
# headless Chromium on the Linux side of the veth pair (tests/e2e/wine.test.js). Needs the
# Windows build with the WebRTC engine (scripts/build_windows.sh --engine) and the browser
# tests' packages (scripts/setup.sh). A fresh wine prefix, a resident wine server and an Xvfb
# of the run's own, all ended on exit; wine's own output goes to the run's wine.log, kept in
# build-win/wine-host-last.log.
# Usage: tests/e2e/wine_host.sh [node --test arguments...]   (as root)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
out=${NORVALE_WIN_BUILD:-$here/build-win}
bin=$out/build/bin
for f in "$bin/deskhost.exe" "$bin/test_capture.exe" "$out/prefix/bin/libgstwebrtc-1.0-0.dll"; do
  [[ -f $f ]] || { echo "missing $f: run scripts/build_windows.sh --engine first" >&2; exit 1; }
done
if [[ ${NORVALE_IN_NETNS:-} != 1 ]]; then exec "$here/tests/e2e/netns.sh" "$0" "$@"; fi
# Descriptors inherited from the caller are not passed on to wine's resident daemons, which
# could outlive the script. (Bash reads the script on 255.)
for fd in $(ls /proc/$$/fd); do
  if ((fd > 2 && fd != 255)); then eval "exec $fd>&-" 2>/dev/null || true; fi
done

run=$(mktemp -d /tmp/norvale-wine-host.XXXXXX)
. "$here/scripts/wine_session.sh"
wineSession "$run" "$run/wine.log" "$out/wine-host-last.log"

# The test starts the host through this: wine with the program, the engine's DLLs on wine's
# path, its plugins and a registry of the run's own (scanned in the process: there is no
# plugin scanner helper in the prefix).
win() { printf 'Z:%s' "${1//\//\\}"; }
cat >"$run/deskhost" <<SH
#!/bin/sh
export WINEPATH='$(win "$out/prefix/bin")'
export GST_PLUGIN_PATH='$(win "$out/prefix/lib/gstreamer-1.0")'
export GST_PLUGIN_SYSTEM_PATH='$(win "$out/prefix/lib/gstreamer-1.0")'
export GST_REGISTRY='$(win "$run/gst-registry.bin")' GST_REGISTRY_FORK=no
exec wine '$bin/deskhost.exe' "\$@"
SH
chmod +x "$run/deskhost"
export DESKHOST=$run/deskhost WINE_TEST_CAPTURE=$bin/test_capture.exe
node --test --test-reporter=spec "$@" "$here/tests/e2e/wine.test.js"
