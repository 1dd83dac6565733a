#!/usr/bin/env bash
# Builds and runs every test: the unit and end-to-end tests under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer (inside a private network
# namespace), every fuzz target for a bounded time, and every benchmark once, briefly.
#
#   VT_FUZZ_SECONDS   seconds per fuzz target (default 20)
#   VT_SKIP_BENCH=1   skip building and running the benchmarks
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${VT_FUZZ_SECONDS:-20}
passed=0
failed=0

run_ctest() {
  local preset=$1 log
  log=$(mktemp)
  set +e
  scripts/netns.sh ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log"
  set -e
  local line total nfail
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -z "$line" ]; then
    echo "ctest ($preset) printed no summary" >&2
    failed=$((failed + 1))
  else
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    nfail=$(sed -E 's/.*tests passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    passed=$((passed + total - nfail))
    failed=$((failed + nfail))
  fi
  rm -f "$log"
}

for preset in asan tsan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  run_ctest "$preset"
done

# Fuzz targets: each for a bounded time from its seed corpus, several at once.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
fuzz_failed=0
fuzz_pids=()
fuzz_names=()
mkdir -p build/fuzz/logs
for bin in build/fuzz/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  [ -d "fuzz/corpus/$name" ] && cp -n fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
  scripts/netns.sh "$bin" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$corpus" >"build/fuzz/logs/$name.log" 2>&1 &
  fuzz_pids+=($!)
  fuzz_names+=("$name")
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
done
for i in "${!fuzz_pids[@]}"; do
  if wait "${fuzz_pids[$i]}"; then
    echo "fuzz ${fuzz_names[$i]}: ok"
    passed=$((passed + 1))
  else
    echo "fuzz ${fuzz_names[$i]}: FAILED"
    tail -n 60 "build/fuzz/logs/${fuzz_names[$i]}.log"
    failed=$((failed + 1))
  fi
done

if [ "${VT_SKIP_BENCH:-}" != 1 ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$jobs"
  for bin in build/release/bench/*_bench; do
    [ -x "$bin" ] || continue
    echo "== $(basename "$bin")"
    VT_BENCH_QUICK=1 timeout 600 scripts/netns.sh "$bin" || echo "benchmark $(basename "$bin") did not finish cleanly"
  done
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
