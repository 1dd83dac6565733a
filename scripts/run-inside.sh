#!/usr/bin/env bash
# The body of run.sh: the example service beside the platform peer (finder responder, the
# configuration server handing out config_example/platform_map.conf, and the inheritance
# database service), both in a private namespace of their own. Ctrl-C stops both.
# Without a peer the service runs alone (it then waits for its database).
set -euo pipefail
peer=$1
shift
args=("$@")
if [ ${#args[@]} -eq 0 ]; then
  args=(first second config_example/sample.conf)
fi
program=(build/release/config_example/config_example "${args[@]}")
if [ -n "${VT_RUN_SECONDS:-}" ]; then
  program=(timeout --preserve-status "$VT_RUN_SECONDS" "${program[@]}")
fi
if [ -n "$peer" ] && [ -x "$peer" ]; then
  export VT_PEER_LOG=${VT_PEER_LOG:-build/peer.log}
  echo "platform peer: finder_responder config_server db_service (log: $VT_PEER_LOG)" >&2
  env -u VT_IN_NETNS scripts/with-peer.sh "$peer" finder_responder config_server db_service \
    --config_server_map=config_example/platform_map.conf -- "${program[@]}" || true
else
  "${program[@]}" || true
fi
