#!/usr/bin/env bash
# Runs a program beside the platform peer, both inside a private network namespace of
# their own and a process namespace, so that ending this command ends both.
#
#   scripts/with-peer.sh PEER [PEER_ARG ...] -- PROGRAM [ARG ...]
#
# The peer's output goes to $VT_PEER_LOG (a temporary file when unset). PROGRAM starts
# once the peer is ready (at most 30 s), keeps this command's standard input, output
# and error, and its exit status is this command's. When PROGRAM ends, the peer ends;
# Ctrl-C, SIGTERM or SIGHUP stops both; SIGKILL of this command ends the whole namespace.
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
peer_pid=$!
ready=0
for _ in $(seq 300); do
  grep -q '^platform_peer: ready' "$log" 2>/dev/null && ready=1 && break
  if ! kill -0 $peer_pid 2>/dev/null; then
    echo "with-peer.sh: the peer ended before it was ready (log: $log)" >&2
    exit 1
  fi
  sleep 0.1
done
[ $ready = 1 ] || echo "with-peer.sh: the peer is not ready after 30 s; starting anyway (log: $log)" >&2
# This shell is the process namespace's first process, which receives only the signals
# it handles: it passes Ctrl-C and a stop on to both, and ends (ending the namespace)
# when the program ends.
"$@" <&0 &
program_pid=$!
trap 'kill -TERM $program_pid $peer_pid 2>/dev/null || true' INT TERM HUP
status=0
while :; do
  wait $program_pid && status=0 || status=$?
  kill -0 $program_pid 2>/dev/null || break
done
kill -TERM $peer_pid 2>/dev/null || true
wait $peer_pid 2>/dev/null || true
exit $status
