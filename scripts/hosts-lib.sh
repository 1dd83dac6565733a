# The functions of scripts/hosts.sh, sourced inside its private outer namespace.
# VT_HOSTS_DIR: the run's folder.

host_addr() { echo "10.250.$(($1 / 250)).$(($1 % 250 + 1))"; }

hosts_make() {
  local n="$1" i addr
  ip link add hostbr type bridge
  ip link set hostbr up
  for ((i = 1; i <= n; i++)); do
    addr="$(host_addr "$i")"
    ip netns add "h$i"
    ip link add "v$i" type veth peer name eth0 netns "h$i"
    ip link set "v$i" master hostbr up
    ip -n "h$i" link set lo up
    ip -n "h$i" addr add "$addr/16" dev eth0
    ip -n "h$i" link set eth0 up
    ip -n "h$i" link set eth0 multicast on
    ip -n "h$i" route add 224.0.0.0/4 dev eth0
    mkdir -p "$VT_HOSTS_DIR/h$i"
    printf 'platform_interface: %s\n' "$addr" > "$VT_HOSTS_DIR/h$i/platform.conf"
  done
  # Static neighbours: with many hosts, ARP under load is what fails first.
  for ((i = 1; i <= n; i++)); do
    local mac
    mac="$(ip -n "h$i" -o link show eth0 | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')"
    echo "$(host_addr "$i") $mac" >> "$VT_HOSTS_DIR/neighbours"
  done
  if [ "$n" -le 300 ]; then
    for ((i = 1; i <= n; i++)); do
      while read -r a m; do
        [ "$a" = "$(host_addr "$i")" ] || echo "neigh replace $a lladdr $m dev eth0 nud permanent"
      done < "$VT_HOSTS_DIR/neighbours" | ip -n "h$i" -batch -
    done
  fi
}

host_param() { printf '%s: %s\n' "$2" "$3" >> "$VT_HOSTS_DIR/h$1/platform.conf"; }

on() {
  local i="$1"
  shift
  ip netns exec "h$i" env VCONFIG="$VT_HOSTS_DIR/h$i/platform.conf" \
    VREGISTRY_MACHINE=/nonexistent "$@"
}

on_bg() {
  local i="$1" log="$2"
  shift 2
  # exec: the pid printed is the program's own (ip and env exec it in turn).
  (exec ip netns exec "h$i" env VCONFIG="$VT_HOSTS_DIR/h$i/platform.conf" \
    VREGISTRY_MACHINE=/nonexistent "$@" < /dev/null > "$log" 2>&1) &
  echo $!
}

# The table of host I's impairments, made at the first use: partitions and loss each in
# chains of their own, so that one never clears the other.
host_nft_table() {
  ip netns exec "h$1" nft list table inet impair > /dev/null 2>&1 && return
  ip netns exec "h$1" nft -f - << 'EOF'
table inet impair {
  chain part_in { type filter hook input priority 0; policy accept; }
  chain part_out { type filter hook output priority 0; policy accept; }
  chain loss_in { type filter hook input priority 10; policy accept; }
  chain loss_out { type filter hook output priority 10; policy accept; }
}
EOF
}

# loss I PERCENT [in|out]: drops PERCENT of what host I receives (in, the default) or sends.
loss() {
  local i="$1" pct="$2" chain="loss_${3:-in}"
  host_nft_table "$i"
  ip netns exec "h$i" nft flush chain inet impair "$chain"
  if [ "$pct" -ge 100 ]; then
    ip netns exec "h$i" nft add rule inet impair "$chain" counter drop
  elif [ "$pct" -gt 0 ]; then
    ip netns exec "h$i" nft add rule inet impair "$chain" numgen random mod 100 \< "$pct" counter drop
  fi
}

partition() {
  local i="$1" addr="$2" how="$3"
  host_nft_table "$i"
  if [ "$how" = on ]; then
    ip netns exec "h$i" nft add rule inet impair part_out ip daddr "$addr" drop
    ip netns exec "h$i" nft add rule inet impair part_in ip saddr "$addr" drop
  else
    ip netns exec "h$i" nft flush chain inet impair part_out
    ip netns exec "h$i" nft flush chain inet impair part_in
  fi
}

# Host I's link moves from the bridge to a hub of its own: v$i and tap A on bridge
# "dl$i", tap B on the network's bridge, and wirefilter delaying between the hub and B.
delay() {
  local i="$1" ms="$2" jitter="$3" d="$VT_HOSTS_DIR/h$1/vde"
  [ ! -e "$d" ] || { echo "hosts.sh: host $i is delayed already" >&2; return 1; }
  mkdir -p "$d"
  ip tuntap add "ta$i" mode tap
  ip tuntap add "tb$i" mode tap
  ip link add "dl$i" type bridge
  ip link set "v$i" nomaster
  ip link set "v$i" master "dl$i"
  ip link set "ta$i" master "dl$i"
  ip link set "tb$i" master hostbr
  ip link set "dl$i" up
  ip link set "ta$i" up
  ip link set "tb$i" up
  vde_switch --daemon --hub --tap "ta$i" --sock "$d/sw" < /dev/null > "$d/switch.log" 2>&1
  setsid -f sh -c "sleep infinity | wirefilter -v '$d/sw:tap://tb$i' -d '$ms+$jitter'" \
    < /dev/null > "$d/wirefilter.log" 2>&1
}
