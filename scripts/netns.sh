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
# Ports that a socket bound to port 0 gets stay above every fixed port of the tests and
# the runtime's defaults (all below 50000): otherwise a test's client socket can hold the
# port that another test is about to bind or join at that moment.
echo "50000 60999" >/proc/sys/net/ipv4/ip_local_port_range
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo src 127.0.0.1 2>/dev/null || true
exec "$@"
