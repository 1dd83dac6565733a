#!/usr/bin/env bash
# The body of run.sh, already inside the private namespace: start the peer, then the service.
set -euo pipefail
peer=$1
shift
if [ -n "$peer" ] && [ -x "$peer" ]; then
  # The configuration server hands out config_example/platform_map.conf.
  "$peer" --config_server_map=config_example/platform_map.conf &
  peer_pid=$!
  trap 'kill $peer_pid 2>/dev/null || true' EXIT
fi
args=("$@")
if [ ${#args[@]} -eq 0 ]; then
  args=(first second config_example/sample.conf)
fi
if [ -n "${VT_RUN_SECONDS:-}" ]; then
  timeout --preserve-status "$VT_RUN_SECONDS" build/release/config_example/config_example "${args[@]}" || true
else
  build/release/config_example/config_example "${args[@]}"
fi
