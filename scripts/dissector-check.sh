#!/usr/bin/env bash
# Checks the packet dissector (scripts/vornhalt.lua) with tshark on a capture made here:
# the example service runs against the peer (finder, configuration server, database
# service with its stream) in a private namespace, with a capture on its loopback, and a
# crafted health event beside it. Every UDP datagram of the capture must decode as one of
# the platform's protocols with no malformed mark, and the fields in the table below must
# show what was sent. Uses the g++ release build (the install check builds it).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/release-gcc
work=$(mktemp -d)
trap '[ -n "${VT_KEEP_CAPTURE:-}" ] || rm -rf "$work"' EXIT
cap=$work/run.pcapng
fail() {
  echo "dissector check: $*" >&2
  exit 1
}
command -v tshark >/dev/null || fail "tshark is not installed (apt-get install tshark)"

# Inside the namespace: capture, run the program until it has echoed its file, commit
# transactions on the stream, send a health event, stop.
VT_PEER_LOG=$work/peer.log scripts/with-peer.sh "$bin/peer/platform_peer" finder_responder \
  config_server db_service --db_rows=20 --config_server_map=config_example/platform_map.conf -- \
  bash -c '
  set -eu
  work=$1 bin=$2
  tshark -q -i lo -f udp -w "$work/run.pcapng" 2>"$work/capture.log" & capture=$!
  # tshark says so once its capture process has begun; a moment later it is taking packets.
  for _ in $(seq 100); do grep -q "Capture started" "$work/capture.log" && break; sleep 0.1; done
  sleep 0.5
  "$bin/config_example/config_example" a b config_example/sample.conf 2>"$work/program.log" & program=$!
  for _ in $(seq 300); do grep -q "sample.conf: trailing" "$work/program.log" && break; sleep 0.1; done
  "$bin/peer/platform_peer" control commit 3 2 >/dev/null
  # A health event: text host="a", count rpc_send_no_buffers=1, double 2000.0, a time.
  printf "\x61\x5a\x00\x02\x01\x00\x00\x00\x04host\x00\x00\x00\x01a\x04\x00\x00\x00\x13rpc_send_no_buffers\x00\x00\x00\x01\x02\x00\x00\x00\x19disk_latency_milliseconds\x00\x00\x00\x00\x00\x40\x9f\x40\x00\x17\x97\x9c\xfe\x3d\x85\xcd\x15" \
    >/dev/udp/127.0.0.1/12019
  sleep 1.5
  kill $program
  kill -INT $capture
  wait $capture || true
' - "$work" "$bin" || fail "the run in the namespace failed: $(tail -n 5 "$work/capture.log" "$work/program.log" 2>/dev/null)"
[ -s "$cap" ] || fail "no capture"

decode() { tshark -r "$cap" -X lua_script:scripts/vornhalt.lua "$@" 2>/dev/null; }
total=$(decode -Y udp | wc -l)
# The control port is the peer's test tool, not a platform protocol.
undecoded=$(decode -Y 'udp && !vh_finder && !vh_rpc && !vh_srm && !vh_config && !vh_health && !vh_monitor && !udp.port == 49995 && !dns')
[ -z "$undecoded" ] || fail "datagrams not decoded: $undecoded"
marked=$(decode -V | grep -c -e 'Malformed' -e 'Lua Error' -e 'Expert Info (Error' || true)
[ "$marked" = 0 ] || fail "$marked malformed marks: $(decode -V | grep -e Malformed -e 'Lua Error' | head -n 5)"

# filter | field | a value it must show
checks='vh_finder.kind == 1|vh_finder.name|VTESInternal%DB
vh_finder.kind == 2|vh_finder.address|127.0.0.1:49992
vh_config|vh_config.prefix|
vh_config.count|vh_config.name|platform_monitor
vh_config.count|vh_config.value|inheritance:tes_client
vh_monitor|vh_monitor.line|EXAMPLE CONFIGURATION SERVICE
vh_monitor.channel == "warning"|vh_monitor.line|USING config_example/sample.conf AS CONFIG FILE
vh_rpc.kind == 0 && udp.dstport == 49992|vh_rpc.version|2
vh_rpc.kind == 0 && udp.srcport == 49992|vh_rpc.oneway|0
vh_srm.type == 0|vh_srm.group|239.195.1.16:49994
vh_srm.type == 0 && vh_srm.offset == 0|vh_srm.tag|
vh_srm.type == 1|vh_srm.group|239.195.1.16:49994
vh_health.key == "host"|vh_health.text|a
vh_health|vh_health.count|1
vh_health|vh_health.double|2000
vh_health|vh_health.time|Nov 14, 2023 22:13:20.123456789 UTC'
while IFS='|' read -r filter field want; do
  # One line per datagram and occurrence of the field.
  seen=$(decode -Y "$filter" -T fields -e "$field" -E occurrence=a -E aggregator=/n | sort -u)
  [ -n "$(decode -Y "$filter")" ] || fail "no datagram for $filter"
  grep -qxF -- "$want" <<<"$seen" || fail "$filter: $field shows $(head -c 300 <<<"$seen"), not \"$want\""
done <<<"$checks"

# Stream numbers: the DATA packets of a session are numbered consecutively.
mapfile -t seqs < <(decode -Y 'vh_srm.type == 0' -T fields -e vh_srm.sequence | sort -un)
[ ${#seqs[@]} -ge 3 ] && [ $((seqs[-1] - seqs[0] + 1)) = ${#seqs[@]} ] ||
  fail "stream DATA sequences not consecutive: ${seqs[*]}"
# Datagrams cut short or inconsistent, on ports of no protocol (so the heuristic takes
# them): each is marked malformed once, and none stops the dissector.
bad_datagrams=(
  '\x22\x51\x31\x92\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x5b\0\0\0\x01\0\0\0\x0aab'
  '\x5b\x02\x5b\0\0\0\x01\0\0\0\x02\0\0\0\x03\0\0\0\x04\0\0\0\x05\x5d\x03\0\0\0\x01\0\0\0\0\0\x5d\x5b\0\0\0\x03\0\0\0\x01\x5d'
  '\x02\x7f\0\0\x01\xc3\x4a\x5b\0\0\0\x01\0\0\0\x02\0\0\0\x03\0\0\0\x04\0\0\0\x05\x5d\x7f\0\0\x01\xc3\x4a\0\0\0\x07\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0'
  '\x02\x7f\0\0\x01\xc3\x4a\x5b\0\0\0\x01\0\0\0\x02\0\0\0\x03\0\0\0\x04\0\0\0\x05\x5d\x7f\0\0\x01\xc3\x4a\0\0\0\x07\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x10\0\0\0\x10xy'
  '\x61\x5a\0\x02\x01\0\0\0\x04host\0\0\0\x09a'
  '\0\0\0\x03\0\0\0\x02\0\0\0\x03abc'
)
for datagram in "${bad_datagrams[@]}"; do printf "$datagram" | od -Ax -tx1 -v; done |
  text2pcap -q -u 40000,40001 - "$work/bad.pcap" >/dev/null 2>&1
bad_decode=$(tshark -r "$work/bad.pcap" -X lua_script:scripts/vornhalt.lua -V 2>/dev/null)
marks=$(grep -c '^ *\[Expert Info (Error/Malformed): ' <<<"$bad_decode" || true)
! grep -q 'Lua Error' <<<"$bad_decode" || fail "Lua error on a bad datagram: $(grep -m1 'Lua Error' <<<"$bad_decode")"
[ "$marks" = ${#bad_datagrams[@]} ] || fail "$marks malformed marks for ${#bad_datagrams[@]} bad datagrams"

echo "dissector: $total datagrams decoded without a malformed mark; $(wc -l <<<"$checks") field checks hold; ${#bad_datagrams[@]} bad datagrams marked"
