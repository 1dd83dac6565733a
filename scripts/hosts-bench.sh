#!/usr/bin/env bash
# Figures of one database service and HOSTS-1 replicas on test hosts (a benchmark, not a
# test: it asserts nothing):
#   - start to synchronised, p50 and p99 across the replicas, all started at once;
#   - commit lag behind the service, p50 and p99, clean and with 5% loss on every
#     replica's link (how long the first transaction a replica lacks had been committed,
#     at each of its reports);
#   - with 5% loss on the service's link (its stream packets), the NAKs the service
#     received per stream packet lost;
#   - the service's CPU (the platform peer's process) in each phase.
#
#   scripts/hosts-bench.sh [HOSTS] [PHASE_SECONDS]     (default 250 hosts, 20 s)
#
# VT_BUILD names the build folder (default build/release); the logs stay in
# VT_BENCH_DIR (default a fresh folder under /tmp).
set -euo pipefail
if [ "${VT_HOSTS_OUTER:-}" != 1 ]; then
  root="$(cd "$(dirname "$0")/.." && pwd)"
  hosts="${1:-250}"
  seconds="${2:-20}"
  dir="${VT_BENCH_DIR:-$(mktemp -d /tmp/vt-bench.XXXXXX)}"
  echo "hosts-bench: $hosts hosts, phases of $seconds s (logs: $dir)"
  exec env VT_ROOT="$root" VT_BUILD="${VT_BUILD:-build/release}" \
    "$root/scripts/hosts.sh" -n "$hosts" -t $((4 * seconds + 200)) -d "$dir" \
    "$root/scripts/hosts-bench.sh" "$hosts" "$seconds"
fi

hosts="$1" seconds="$2"
cd "$VT_ROOT"
rate=50
for ((i = 1; i <= hosts; i++)); do
  host_param "$i" database_report_interval 0.2
  host_param "$i" monitor_no_network 1
done
log="$VT_HOSTS_DIR/h1/peer.log"
peer_pid="$(on_bg 1 "$log" "$VT_BUILD/peer/platform_peer" finder_responder config_server \
  db_service collector --config_server_map=config_example/platform_map.conf \
  --finder_service_host="$(host_addr 1)")"
for _ in $(seq 300); do
  grep -q '^platform_peer: ready' "$log" 2>/dev/null && break
  sleep 0.1
done
control() { on 1 python3 scripts/campaign.py control "$@"; }
cpu() { awk '{ print $14 + $15 }' "/proc/$peer_pid/stat"; }
ticks="$(getconf CLK_TCK)"
phase() { # NAME: one phase of `seconds`, with the service's CPU
  local from to c0 c1
  from="$(date +%s.%N)"
  c0="$(cpu)"
  sleep "$seconds"
  c1="$(cpu)"
  to="$(date +%s.%N)"
  echo "$1 $from $to" >> "$VT_HOSTS_DIR/phases"
  awk -v a="$c0" -v b="$c1" -v t="$ticks" -v s="$seconds" -v n="$1" \
    'BEGIN { printf "figures: %s: the service used %.1f%% of a core\n", n, 100 * (b - a) / t / s }'
}
control stream "$rate" 3 $((4 * seconds + 60)) > /dev/null
: > "$VT_HOSTS_DIR/starts"
for ((i = 2; i <= hosts; i++)); do
  echo "$(host_addr "$i") $(date +%s.%N)" >> "$VT_HOSTS_DIR/starts"
  on_bg "$i" "$VT_HOSTS_DIR/h$i/replica.log" "$VT_BUILD/config_example/config_example" a b > /dev/null
done
phase start
phase clean
for ((i = 2; i <= hosts; i++)); do loss "$i" 5 in; done
phase replica-loss
for ((i = 2; i <= hosts; i++)); do loss "$i" 0 in; done
sleep 2
naks0="$(control counters | awk '{ print $6 }')"
host_nft_table 1
ip netns exec h1 nft add rule inet impair loss_out udp dport 49994 numgen random mod 100 \< 5 counter drop
phase service-loss
naks1="$(control counters | awk '{ print $6 }')"
lost="$(ip netns exec h1 nft list chain inet impair loss_out | sed -n 's/.*counter packets \([0-9]*\).*/\1/p')"
ip netns exec h1 nft flush chain inet impair loss_out
python3 scripts/campaign.py figures "$log" "$VT_HOSTS_DIR/starts" "$VT_HOSTS_DIR/phases"
awk -v a="$naks0" -v b="$naks1" -v l="$lost" \
  'BEGIN { printf "figures: service-loss: %d stream packets lost, %d NAKs received, %.2f NAKs per lost packet\n", l, b - a, (l > 0 ? (b - a) / l : 0) }'
control counters | sed 's/^/figures: service counters: /'
