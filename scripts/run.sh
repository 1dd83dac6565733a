#!/usr/bin/env bash
# Builds the program and runs the example configuration service beside the bundled
# platform peer (finder responder, configuration server, database service), both in a
# private network and process namespace.
#
#   bash scripts/run.sh [ARG1 ARG2 CONFIG_FILE [ARG ...]]
#
# The configuration file is the third argument (the program's argument index 3);
# without arguments: first second config_example/sample.conf. A relative path is taken
# from the directory run.sh is started in. The service runs until run.sh is stopped
# (Ctrl-C, SIGINT, SIGTERM or SIGHUP: everything it started ends with it; a SIGKILL
# ends the namespace too), or for VT_RUN_SECONDS seconds when set (a timed stop ends
# with status 0). Otherwise the exit status is the service's, 128+N when signal N ended
# it or run.sh. VT_RUN_PRESET names the build preset (default release), VT_JOBS the
# parallel build jobs (default: the cores).
set -euo pipefail
# A shell started in the background of a script ignores SIGINT, and bash cannot trap a
# signal ignored at its start: start again with its default action restored.
if [ "${VT_RUN_SIGNALS:-}" != 1 ]; then
  exec env --default-signal=INT VT_RUN_SIGNALS=1 bash "$0" "$@"
fi
unset VT_RUN_SIGNALS
usage="usage: bash scripts/run.sh [ARG1 ARG2 CONFIG_FILE [ARG ...]] (the configuration file is the third argument)"
case "${1:-}" in -h | --help)
  echo "$usage"
  exit 0
  ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)

missing=()
for need in cmake:cmake ninja:ninja-build clang++:clang unshare:util-linux setpriv:util-linux \
  ip:iproute2; do
  command -v "${need%%:*}" >/dev/null 2>&1 || missing+=("${need#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo "
  echo "run.sh: missing ${missing[*]}; install with:" >&2
  echo "  ${sudo}apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 127
fi

args=("$@")
if [ ${#args[@]} -eq 0 ]; then
  args=(first second config_example/sample.conf)
elif [ ${#args[@]} -lt 3 ]; then
  echo "run.sh: no configuration file given; $usage" >&2
else
  # The program runs in the repository root; a relative path means the caller's directory.
  if [ "${args[2]#/}" = "${args[2]}" ] && [ "$PWD" != "$root" ]; then args[2]=$PWD/${args[2]}; fi
  [ -e "${args[2]}" ] || echo "run.sh: ${args[2]} does not exist" >&2
fi
cd "$root"

preset=${VT_RUN_PRESET:-release}
jobs=${VT_JOBS:-$(nproc)}
log=build/run-build.log
mkdir -p build
echo "building (log: $log) ..." >&2
if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs" --target config_example; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  exit 1
fi
peer=build/$preset/peer/platform_peer
if ! cmake --build --preset "$preset" -j "$jobs" --target platform_peer >>"$log" 2>&1; then
  echo "run.sh: the platform peer did not build (log: $log); the service runs alone" >&2
  peer=""
fi

program=("build/$preset/config_example/config_example" "${args[@]}")
[ -n "${VT_RUN_SECONDS:-}" ] && program=(timeout "$VT_RUN_SECONDS" "${program[@]}")
if [ -n "$peer" ]; then
  export VT_PEER_LOG=${VT_PEER_LOG:-build/peer.log}
  echo "platform peer: finder_responder config_server db_service (log: $VT_PEER_LOG)" >&2
  command=(scripts/with-peer.sh "$peer" finder_responder config_server db_service
    --config_server_map=config_example/platform_map.conf -- "${program[@]}")
else
  command=(scripts/netns.sh "${program[@]}")
fi
# Everything runs below one process: with the peer, the namespaces' unshare (whose
# child, the process namespace's first process, passes a stop on to the peer and the
# program); without it, the program itself. It dies with this shell, even by SIGKILL.
setpriv --pdeathsig KILL "${command[@]}" <&0 &
pid=$!
caught=0
stop() {
  caught=$1
  kill -TERM $pid 2>/dev/null || true
  for child in $(cat /proc/$pid/task/*/children 2>/dev/null); do kill -TERM "$child" 2>/dev/null || true; done
}
trap 'stop 2' INT
trap 'stop 15' TERM
trap 'stop 1' HUP
status=0
while kill -0 $pid 2>/dev/null; do
  if [ $caught -ne 0 ]; then
    for _ in $(seq 100); do
      kill -0 $pid 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL $pid 2>/dev/null || true
  fi
  wait $pid && status=0 || status=$?
done
if [ $caught -ne 0 ]; then exit $((128 + caught)); fi
if [ -n "${VT_RUN_SECONDS:-}" ] && [ $status = 124 ]; then exit 0; fi
exit $status
