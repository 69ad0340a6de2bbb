#!/usr/bin/env bash
# Sets up what building and running need, builds, and runs deskhost in direct mode on the
# current X display, or, when there is none, on an embedded virtual desktop (Xvfb with a
# PulseAudio null sink, the openbox window manager and an xterm) that this script starts and
# stops itself. Extra arguments go to deskhost.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"
# Help and version need no desktop and no token.
case "${1:-}" in -h | -help | --help | -version | --version) exec "$here/build/host/deskhost" "$@" ;; esac

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  n=42
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=":$n"
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  # A small session on it, so that a device sees a desktop and not a black screen: the
  # openbox window manager and a terminal (UTF-8, so that text typed from a device shows as
  # it was sent). openbox starts the terminal once it manages the screen (a window mapped
  # before that never got the keyboard); both end with the display.
  xsetroot -solid '#2e3440' 2>/dev/null || true
  openbox --sm-disable \
    --startup "env LC_ALL=C.UTF-8 xterm -u8 -fa Monospace -fs 13 -geometry 110x32+120+90 -title deskhost" \
    >/dev/null 2>&1 &
  pids+=($!)
  echo "deskhost: no display was set; started an embedded virtual desktop on $DISPLAY (1920x1080, openbox and an xterm)"
  if ! pactl info >/dev/null 2>&1; then
    export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
    pulseaudio --daemonize=no --exit-idle-time=-1 -n --system=false \
      -L "module-native-protocol-unix" -L "module-null-sink sink_name=deskhost_sink" \
      -L "module-always-sink" >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    pactl set-default-sink deskhost_sink >/dev/null 2>&1 || true
  fi
fi

# The signalling token: given in NORVALE_HOST_TOKEN, or made at first start and kept in the
# host's data directory (the service's too), readable by root only.
state=${STATE_DIRECTORY:-/var/lib/norvale/webrtc-host}
install -d -m 700 "$state"
# Earlier versions kept the token and the TLS key pair in a folder of the run script's own.
for f in token tls-key.pem tls-cert.pem; do
  if [ ! -s "$state/$f" ] && [ -s "/var/lib/norvale-deskhost/$f" ]; then
    (umask 077 && cp "/var/lib/norvale-deskhost/$f" "$state/$f") && rm -f "/var/lib/norvale-deskhost/$f"
  fi
done
if [ -z "${NORVALE_HOST_TOKEN:-}" ]; then
  if [ ! -s "$state/token" ]; then
    (umask 077 && head -c 24 /dev/urandom | base64 | tr -d '/+=' > "$state/token")
    echo "deskhost: generated a signalling token (shown once; kept in $state/token): $(cat "$state/token")"
  fi
  NORVALE_HOST_TOKEN=$(cat "$state/token")
  export NORVALE_HOST_TOKEN
fi

build="$here/build"
addr=$(ip -4 -o addr show scope global 2>/dev/null | awk '{print $4}' | cut -d/ -f1 | head -n1)

# HTTPS, so that the token and the page do not cross the network in clear text: a
# self-signed certificate made at first start (key readable by root only), unless a
# certificate of your own is given with --tls-cert/--tls-key or NORVALE_PLAIN_HTTP=1 asks
# for plain HTTP (devices that only speak HTTP).
tls=()
own=0
for a in "$@"; do case "$a" in -tls-cert* | --tls-cert*) own=1 ;; esac; done
if [ "$own" = 0 ] && [ "${NORVALE_PLAIN_HTTP:-}" != 1 ]; then
  if [ ! -s "$state/tls-key.pem" ] || [ ! -s "$state/tls-cert.pem" ]; then
    install -d -m 700 "$state"
    san="DNS:$(hostname)${addr:+,IP:$addr}"
    (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 825 \
      -subj "/CN=norvale-deskhost" -addext "subjectAltName=$san" \
      -keyout "$state/tls-key.pem" -out "$state/tls-cert.pem" 2>/dev/null)
    echo "deskhost: made a self-signed certificate for $san in $state"
  fi
  tls=(--tls-cert "$state/tls-cert.pem" --tls-key "$state/tls-key.pem")
  echo "deskhost: certificate $(openssl x509 -in "$state/tls-cert.pem" -noout -fingerprint -sha256)"
fi
scheme=http
if [ "$own" = 1 ] || ((${#tls[@]})); then scheme=https; fi
echo "deskhost: devices connect at $scheme://${addr:-<this machine>}:8771/api/v1/webrtc/offer"
echo "deskhost: open the viewer in a browser at $scheme://${addr:-<this machine>}:8771/"
"$build/host/deskhost" --web-client --capture exec --capture-cmd "$build/capture/norvale-capture" \
  --audio-cmd "$build/audio/norvale-audio" "${tls[@]}" "$@" &
host=$!
trap 'kill -TERM $host 2>/dev/null || true' INT TERM
wait $host || true
wait $host 2>/dev/null || true
