#!/usr/bin/env bash
# Runs a program beside the platform peer, both inside a private network namespace of
# their own and a process namespace, so that ending this command ends both.
#
#   scripts/with-peer.sh PEER [PEER_ARG ...] -- PROGRAM [ARG ...]
#
# The peer's output goes to $VT_PEER_LOG (a temporary file when unset). PROGRAM starts
# once the peer is ready (at most 30 s), keeps this command's standard input, output
# and error, and its exit status is this command's. When PROGRAM ends, the peer ends.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${VT_WITH_PEER:-}" != 1 ]; then
  if [ "$(id -u)" = 0 ]; then
    exec unshare --net --pid --fork --kill-child env VT_WITH_PEER=1 VT_IN_NETNS=1 \
      "$here/netns.sh" "$here/with-peer.sh" "$@"
  else
    exec unshare -r --net --pid --fork --kill-child env VT_WITH_PEER=1 VT_IN_NETNS=1 \
      "$here/netns.sh" "$here/with-peer.sh" "$@"
  fi
fi
peer=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  peer+=("$1")
  shift
done
[ $# -gt 0 ] && shift
if [ ${#peer[@]} -eq 0 ] || [ $# -eq 0 ]; then
  echo "usage: with-peer.sh PEER [PEER_ARG ...] -- PROGRAM [ARG ...]" >&2
  exit 2
fi
log=${VT_PEER_LOG:-$(mktemp /tmp/platform_peer.XXXXXX)}
"${peer[@]}" >"$log" 2>&1 </dev/null &
for _ in $(seq 300); do
  grep -q '^platform_peer: ready' "$log" 2>/dev/null && break
  if ! kill -0 $! 2>/dev/null; then
    echo "with-peer.sh: the peer ended before it was ready (log: $log)" >&2
    exit 1
  fi
  sleep 0.1
done
# The program becomes the process namespace's first process: when it ends, so does the
# peer.
exec "$@"
