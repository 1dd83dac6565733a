#!/usr/bin/env bash
# Builds the runtime with g++ (release, the tests included), installs it into a temporary
# prefix, compiles every installed header on its own with g++ and with clang, and builds
# and runs a small program outside the tree against it twice: through find_package and
# through pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VT_JOBS:-$(nproc)}
prefix=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT
cmake --preset release-gcc >/dev/null
cmake --build --preset release-gcc -j "$jobs"
cmake --install build/release-gcc --prefix "$prefix" >/dev/null
test -f "$prefix/include/vornhalt/util/monitor.h"
test -x "$prefix/bin/config_example"

# Every installed header compiles on its own: it includes what it uses.
headers=$(cd "$prefix/include" && find . -name '*.h' | sed 's|^\./||' | sort)
mkdir -p "$work/headers"
for h in $headers; do
  printf '#include "%s"\n' "$h" >"$work/headers/$(echo "$h" | tr / _).cc"
done
for cxx in g++ clang++; do
  extra=()
  [ "$cxx" = clang++ ] && extra=(-Wthread-safety)
  if ! find "$work/headers" -name '*.cc' -print0 |
    xargs -0 -P "$jobs" -n 8 "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Wshadow \
      -Wnon-virtual-dtor -Wno-unused-parameter -Werror \
      "${extra[@]}" -I"$prefix/include"; then
    echo "installed headers: some do not compile on their own with $cxx" >&2
    exit 1
  fi
done
echo "installed headers: $(echo "$headers" | wc -l) compile on their own with g++ and clang++"

cmake -S scripts/consumer -B "$work/cmake" -G Ninja -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
scripts/netns.sh "$work/cmake/consumer"

PKG_CONFIG_PATH="$prefix/lib/pkgconfig" g++ -std=c++20 scripts/consumer/main.cc \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs vornhalt) -o "$work/consumer-pc"
scripts/netns.sh "$work/consumer-pc"
echo "installed runtime: find_package and pkg-config consumers built and ran"
