#!/usr/bin/env bash
# Builds the runtime with g++ (release), installs it into a temporary prefix, and builds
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

cmake -S scripts/consumer -B "$work/cmake" -G Ninja -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
scripts/netns.sh "$work/cmake/consumer"

PKG_CONFIG_PATH="$prefix/lib/pkgconfig" g++ -std=c++20 scripts/consumer/main.cc \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs vornhalt) -o "$work/consumer-pc"
scripts/netns.sh "$work/consumer-pc"
echo "installed runtime: find_package and pkg-config consumers built and ran"
