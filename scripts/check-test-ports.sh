#!/usr/bin/env bash
# Fails when two test files name the same UDP port. Network tests run side by side in one
# network namespace, so a port that two of them bind, join or send to lets each receive
# the other's datagrams; every network test takes ports of its own.
#
# A port literal is a number from 1024 up written as net_port(N), as a value given to
# something named ...port... (`port = N`, `mcast_port = N`, `--srm_port=N`, `finder_port: N`,
# `FinderOnPort f(N)`), after an IPv4 address (`239.1.2.3:N`), or as the port of an address
# made from text (`InetAddress("239.1.2.3", N)`). A file that makes its ports another way (a
# table, a base and offsets) declares them on a line `// test ports: A-B` (or `A`).
#
# scripts/test-ports-shared.txt lists the ports that several files may name, each with why:
# numbers that only sit inside messages and fake addresses, and the runtime's default ports,
# which every process sends to. Every port stays below 50000: scripts/netns.sh keeps the
# ports it hands out to sockets bound to port 0 above.
#
#   scripts/check-test-ports.sh [--list]   (--list prints every port and its files)
set -euo pipefail
cd "$(dirname "$0")/.."

found=$(mktemp)
trap 'rm -f "$found"' EXIT

# Prints the port literals of one file, one a line.
ports_of() {
  local f=$1
  {
    grep -oE 'net_port\( *[0-9]+ *\)' "$f" || true
    grep -oiE '[a-z_]*port[a-z_]*( +[a-z_]+)? *(=|:|\(|\{) *"?[0-9]+' "$f" || true
    grep -oE '\b[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}:[0-9]+' "$f" || true
    grep -oE 'InetAddress\("[^"]*", *[0-9]+\)' "$f" || true
  } | sed -E 's/.*[^0-9]([0-9]+)[^0-9]*$/\1/'
  # Declared ranges.
  { grep -oE '// test ports: [0-9]+(-[0-9]+)?' "$f" || true; } | sed -E 's/.*: //' |
    while IFS=- read -r from to; do seq "$from" "${to:-$from}"; done
}

# "PORT FILE" for every port of every test file (build folders and hidden ones left out).
test_files() {
  find . \( -name build -o -name '.*' ! -name . \) -prune -o -name '*_test.cc' -print |
    sed 's|^\./||'
}
while IFS= read -r f; do
  ports_of "$f" | awk -v f="$f" '$1 >= 1024 && $1 <= 65535 { print $1, f }'
done < <(test_files) | sort -u -k1,1n -k2 >"$found"

if [ "${1:-}" = --list ]; then
  awk '{ files[$1] = files[$1] " " $2 } END { for (p in files) print p ":" files[p] }' "$found" |
    sort -n
  exit 0
fi

shared=$(grep -oE '^[0-9]+' scripts/test-ports-shared.txt | tr '\n' ' ')
clashes=$(awk -v shared=" $shared " '
  { n[$1]++; files[$1] = files[$1] " " $2 }
  END { for (p in n) if (n[p] > 1 && index(shared, " " p " ") == 0) print "port " p ":" files[p] }
' "$found" | sort -n)
if [ -n "$clashes" ]; then
  echo "Test files that name the same port (give each network test its own, or list a port"
  echo "that is only data in scripts/test-ports-shared.txt):"
  echo "$clashes"
  exit 1
fi
# scripts/netns.sh hands out ports from 50000 up to sockets bound to port 0.
ephemeral=$(awk '$1 >= 50000 { print "port " $1 ": " $2 }' "$found")
if [ -n "$ephemeral" ]; then
  echo "Test ports from 50000 up, where sockets bound to port 0 get theirs (take one below):"
  echo "$ephemeral"
  exit 1
fi
echo "test ports: $(cut -d' ' -f1 "$found" | sort -u | wc -l) ports, none named by two test files"
