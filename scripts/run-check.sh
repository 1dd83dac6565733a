#!/usr/bin/env bash
# Checks scripts/run.sh as a user meets it, on the g++ release build (the install check
# builds it): a relative configuration path from another directory, each stop signal
# ending everything it started with 128+N, the service's own end passed on as the exit
# status, the usage hint, and the message for a missing tool.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VT_RUN_PRESET=release-gcc VT_PEER_LOG=$work/peer.log
cd "$work"
printf 'check_line: %s\n' "$work" >my.conf
fail() {
  echo "run check: $*" >&2
  tail -n 20 "$work/out" >&2
  exit 1
}

# Starts run.sh in the background, waits for the echoed file, sends $1 to run.sh or, when
# $2 is set, to the service itself, and expects status $3 with nothing left running.
stop_with() {
  local signal=$1 target=$2 want=$3
  bash "$root/scripts/run.sh" a b my.conf >"$work/out" 2>&1 &
  local pid=$!
  for _ in $(seq 300); do
    grep -q "my.conf: check_line: $work" "$work/out" && break
    kill -0 $pid 2>/dev/null || fail "run.sh ended before the echo"
    sleep 0.1
  done
  grep -q "USING $work/my.conf AS CONFIG FILE" "$work/out" || fail "relative path not resolved"
  if [ "$target" = service ]; then
    kill -"$signal" "$(pgrep -f "^build/release-gcc/config_example/config_example a b $work")"
  else
    kill -"$signal" $pid
  fi
  local status=0
  wait $pid || status=$?
  [ "$status" = "$want" ] || fail "SIG$signal to $target: status $status, expected $want"
  sleep 0.2
  if pgrep -f "$work/my.conf" >/dev/null; then fail "SIG$signal to $target left processes behind"; fi
  echo "run.sh: SIG$signal to $target: status $status, nothing left"
}
stop_with TERM run.sh 143
stop_with INT run.sh 130
stop_with HUP run.sh 129
stop_with SEGV service 139

VT_RUN_SECONDS=1 bash "$root/scripts/run.sh" a nothing.conf >"$work/out" 2>&1 || fail "timed run failed"
grep -q "the configuration file is the third argument" "$work/out" || fail "no usage hint"

mkdir "$work/bin"
for tool in bash env dirname id sort; do ln -s "$(command -v $tool)" "$work/bin/$tool"; done
status=0
PATH=$work/bin bash "$root/scripts/run.sh" >"$work/out" 2>&1 || status=$?
[ $status = 127 ] && grep -q "apt-get install -y --no-install-recommends .*cmake" "$work/out" ||
  fail "missing tools: status $status"
echo "run.sh: timed stop, usage hint and missing tools as documented"
