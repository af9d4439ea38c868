#!/usr/bin/env bash
# Runs the given command inside a fresh private network namespace: only loopback, up, with
# multicast routed to it. Nothing sent inside can leave the namespace.
set -euo pipefail
if [ "${TOLVANE_IN_NETNS:-}" != "1" ]; then
  export TOLVANE_IN_NETNS=1
  exec unshare -n -- "$0" "$@"
fi
ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo
exec "$@"
