#!/usr/bin/env bash
# Test hosts: runs SCRIPT with N hosts, each a network namespace on one bridge, all of
# them inside a private outer namespace (network, mount and PID) that dies with the run.
# Nothing is made in this machine's own network namespace, and nothing outlives the run:
# the outer namespace's first process is SCRIPT's parent, and when it ends (or LIFETIME
# seconds pass) every process in it is killed and every host, link and bridge goes with
# the namespace.
#
#   scripts/hosts.sh [-n N] [-t LIFETIME] [-d DIR] SCRIPT [ARGS...]
#
# N (default 8, at most 1000) hosts h1..hN, host i at address 10.250.X.Y (host_addr i)
# on bridge "hostbr"; DIR (default a fresh folder under /tmp) holds per host
# DIR/hI/platform.conf, its machine configuration file ("platform_interface: ADDR"; add
# lines with host_param), and the logs of what runs there. SCRIPT is sourced by bash in
# the outer namespace with these functions (scripts/hosts-lib.sh):
#   on I CMD...              runs CMD on host I, under its machine file (VCONFIG)
#   on_bg I LOG CMD...       the same in the background, output to LOG; prints its pid
#   host_addr I              host I's address
#   host_param I NAME VALUE  adds "NAME: VALUE" to host I's machine file
#   loss I PERCENT [in|out]  drops PERCENT of the packets host I receives (sends); 0: none
#   partition I ADDR on|off  drops everything between host I and ADDR (off: every
#                            partition of host I ends)
#   delay I MS JITTER        delays both directions of host I's link (vde hub and wirefilter)
# Runs as root (CI) or, elsewhere, in a user namespace of its own.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ "${VT_HOSTS_OUTER:-}" != 1 ]; then
  n=8 lifetime=60 dir=""
  while getopts "n:t:d:" opt; do
    case "$opt" in
      n) n="$OPTARG" ;;
      t) lifetime="$OPTARG" ;;
      d) dir="$OPTARG" ;;
      *) exit 2 ;;
    esac
  done
  shift $((OPTIND - 1))
  [ $# -ge 1 ] || { echo "usage: hosts.sh [-n N] [-t LIFETIME] [-d DIR] SCRIPT [ARGS...]" >&2; exit 2; }
  [[ "$n" =~ ^[0-9]+$ && "$n" -ge 1 && "$n" -le 1000 ]] || { echo "hosts.sh: bad -n $n" >&2; exit 2; }
  [[ "$lifetime" =~ ^[0-9]+$ ]] || { echo "hosts.sh: bad -t $lifetime" >&2; exit 2; }
  [ -n "$dir" ] || dir="$(mktemp -d /tmp/vt-hosts.XXXXXX)"
  mkdir -p "$dir"
  user=()
  [ "$(id -u)" = 0 ] || user=(-r)
  # --kill-child: the namespace's first process takes everything with it when it ends.
  exec unshare "${user[@]}" --net --mount --pid --fork --kill-child --mount-proc \
    env VT_HOSTS_OUTER=1 VT_HOSTS_N="$n" VT_HOSTS_DIR="$dir" \
    timeout --kill-after=5 "$lifetime" "$0" "$@"
fi

# Inside the outer namespace: refuse anything but loopback, which would mean it is not ours.
if ip -o link show | awk -F': ' '{print $2}' | grep -qv '^lo$'; then
  echo "hosts.sh: not in a private network namespace; refusing to run" >&2
  exit 2
fi
# The hosts' namespace files live on a tmpfs of this mount namespace only.
mount --make-rprivate /
mkdir -p /run/netns
mount -t tmpfs vt-hosts /run/netns
ip link set lo up
# shellcheck source=scripts/hosts-lib.sh
source "$here/hosts-lib.sh"
hosts_make "$VT_HOSTS_N"
script="$1"
shift
# shellcheck disable=SC1090
source "$script" "$@"
