#!/usr/bin/env bash
# The seeded fault campaign: one database service and HOSTS-1 replicas on test hosts
# (scripts/hosts.sh), a schedule of faults from SEED (scripts/campaign.py plan), and the
# state checker on the collector's log of the replicas' and the service's reports.
#
#   scripts/campaign.sh SEED [HOSTS] [SECONDS]      (default 8 hosts, 40 s of stream)
#
# Host 1 runs the platform peer (finder responder, configuration server, database
# service, collector); every other host one example configuration service, whose
# inheritance database is the replica. VT_BUILD names the build folder (default
# build/asan). The run passes when no replica ever reports itself in step at a number
# with other content than the service's there, and every replica is in step with the
# service within SETTLE_SECONDS (scripts/campaign.py) of the stream's end. A failure
# prints the seed and the command that replays its schedule; the logs stay in
# VT_CAMPAIGN_DIR (default a fresh folder under /tmp).
set -euo pipefail
if [ "${VT_HOSTS_OUTER:-}" != 1 ]; then
  root="$(cd "$(dirname "$0")/.." && pwd)"
  seed="${1:?usage: campaign.sh SEED [HOSTS] [SECONDS]}"
  hosts="${2:-8}"
  seconds="${3:-40}"
  dir="${VT_CAMPAIGN_DIR:-$(mktemp -d /tmp/vt-campaign.XXXXXX)}"
  settle="$(python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import campaign; print(campaign.SETTLE_SECONDS)' "$root/scripts")"
  echo "campaign: seed $seed, $hosts hosts, $seconds s (logs: $dir)"
  exec env VT_ROOT="$root" VT_BUILD="${VT_BUILD:-build/asan}" VT_SETTLE="$settle" \
    "$root/scripts/hosts.sh" -n "$hosts" -t $((seconds + settle + 60)) -d "$dir" \
    "$root/scripts/campaign.sh" "$seed" "$hosts" "$seconds"
fi

# Sourced by hosts.sh inside the outer namespace.
seed="$1" hosts="$2" seconds="$3"
cd "$VT_ROOT"
peer="$VT_BUILD/peer/platform_peer"
replica="$VT_BUILD/config_example/config_example"
plan="$VT_HOSTS_DIR/plan"
python3 scripts/campaign.py plan "$seed" "$hosts" "$seconds" > "$plan"
for ((i = 1; i <= hosts; i++)); do
  host_param "$i" database_report_interval 1
  host_param "$i" monitor_no_network 1
done
peer_log="$VT_HOSTS_DIR/h1/peer.log"
on_bg 1 "$peer_log" "$peer" finder_responder config_server db_service collector \
  --config_server_map=config_example/platform_map.conf \
  --finder_service_host="$(host_addr 1)" > /dev/null
for _ in $(seq 300); do
  grep -q '^platform_peer: ready' "$peer_log" 2>/dev/null && break
  sleep 0.1
done
declare -A pids=()
start_replica() {
  pids[$1]="$(on_bg "$1" "$VT_HOSTS_DIR/h$1/replica.$(date +%s%N).log" "$replica" a b)"
}
control() { on 1 python3 scripts/campaign.py control "$@" > /dev/null; }
late="$hosts"
for ((i = 2; i < hosts; i++)); do start_replica "$i"; done
[ "$hosts" -ge 2 ] || { echo "campaign: needs at least 2 hosts" >&2; exit 2; }
start="$(date +%s.%N)"
# Sleeps until T seconds after the start.
sleep_until() {
  sleep "$(awk -v s="$start" -v t="$1" -v n="$(date +%s.%N)" 'BEGIN { d = s + t - n; print (d > 0 ? d : 0) }')"
}
while read -r at action args; do
  sleep_until "$at"
  read -r -a a <<< "$args"
  case "$action" in
    stream) control stream "${a[@]}" ;;
    loss) loss "${a[0]}" "${a[1]}" "${a[2]}" ;;
    delay) delay "${a[0]}" "${a[1]}" "${a[2]}" ;;
    partition) partition "${a[0]}" "$(host_addr 1)" "${a[1]}" ;;
    restart-session) control restart-session ;;
    restart-service) control restart-service "${a[0]}" ;;
    kill) kill -9 "${pids[${a[0]}]}" 2> /dev/null || true ;;
    start) start_replica "${a[0]}" ;;
  esac
  echo "campaign: $at $action $args"
done < "$plan"
# The stream runs for SECONDS from the start; then every replica must settle in time.
sleep_until "$seconds"
settled=1
for ((t = 0; t <= VT_SETTLE; t++)); do
  sleep 1
  if python3 scripts/campaign.py check "$peer_log" --settled > "$VT_HOSTS_DIR/check" 2>&1; then
    settled=0
    break
  fi
  # A replica in step with other content than the service's fails at once.
  grep -q "in step at" "$VT_HOSTS_DIR/check" && break
done
cat "$VT_HOSTS_DIR/check"
on 1 python3 scripts/campaign.py control counters | sed 's/^/campaign: service counters: /'
if [ "$settled" != 0 ]; then
  echo "campaign: seed $seed FAILED; replay: scripts/campaign.sh $seed $hosts $seconds"
  exit 1
fi
echo "campaign: seed $seed passed"
