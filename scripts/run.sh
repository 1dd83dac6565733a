#!/usr/bin/env bash
# Builds the program and runs the example configuration service inside a private
# network namespace, against the bundled platform peer when it has been built.
# The service runs until stopped (Ctrl-C), or for VT_RUN_SECONDS seconds if set.
set -euo pipefail
cd "$(dirname "$0")/.."
log=build/run-build.log
mkdir -p build
echo "building (log: $log) ..." >&2
if ! { cmake --preset release && cmake --build --preset release -j "$(nproc)" --target config_example; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  exit 1
fi
if [ -f peer/CMakeLists.txt ] && cmake --build --preset release --target platform_peer >/dev/null 2>&1; then
  peer=build/release/peer/platform_peer
else
  peer=""
fi
exec scripts/netns.sh scripts/run-inside.sh "$peer" "$@"
