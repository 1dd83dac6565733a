#!/usr/bin/env bash
# Runs a command inside a private network namespace that has only loopback, with
# multicast routed over it. Everything the runtime sends by default (finder requests,
# monitor and health datagrams, configuration-server broadcasts) stays inside.
set -euo pipefail
if [ "${VT_IN_NETNS:-}" != 1 ]; then
  if [ "$(id -u)" = 0 ]; then
    exec unshare --net env VT_IN_NETNS=1 "$0" "$@"
  else
    exec unshare -rn env VT_IN_NETNS=1 "$0" "$@"
  fi
fi
# Refuse to run where anything but loopback is present: that would not be our namespace.
if ip -o link show | awk -F': ' '{print $2}' | grep -qv '^lo$'; then
  echo "netns.sh: not in a private network namespace; refusing to run" >&2
  exit 2
fi
ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo src 127.0.0.1 2>/dev/null || true
exec "$@"
