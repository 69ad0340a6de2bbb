#!/usr/bin/env bash
# Runs a command inside a network namespace of its own with a veth pair
# (198.18.0.1/24 and 198.18.0.2/24): ICE skips loopback interfaces, and nothing the
# test sends can leave the namespace.
set -euo pipefail
if [ "${NORVALE_IN_NETNS:-}" != 1 ]; then
  exec unshare -n env NORVALE_IN_NETNS=1 "$0" "$@"
fi
ip link set lo up
ip link add nvh0 type veth peer name nvh1
ip addr add 198.18.0.1/24 dev nvh0
ip addr add 198.18.0.2/24 dev nvh1
ip link set nvh0 up
ip link set nvh1 up
exec "$@"
