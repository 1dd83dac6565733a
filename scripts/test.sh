#!/usr/bin/env bash
# Builds every target with clang and with g++, warnings as errors, and runs every test:
# the unit and end-to-end tests under AddressSanitizer + UndefinedBehaviorSanitizer (clang,
# the benchmarks built too), under ThreadSanitizer (clang) and optimised with g++ (inside a
# private network namespace), every fuzz target (clang) for a bounded time, the replica
# simulation over random seeds, the installed runtime used from outside the tree with each
# installed header compiled on its own, run.sh's stops and exit status, the Debian package,
# the packet dissector on a capture, every benchmark once, briefly (the last five from the
# g++ release build), and a small fault campaign on test hosts (scripts/campaign.sh).
#
#   VT_JOBS           parallel jobs for builds and tests (default: the number of cores)
#   VT_FUZZ_SECONDS   seconds per fuzz target (default 10)
#   VT_SIM_SECONDS    seconds of random seeds for the replica simulation (default 30)
#   VT_SIM_CLASSES    its fault classes (default "each": each alone and all together, seed by
#                     seed; sim/replica_sim.h)
#   VT_SKIP_BENCH=1   skip building and running the benchmarks
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VT_JOBS:-$(nproc)}
fuzz_seconds=${VT_FUZZ_SECONDS:-10}
sim_seconds=${VT_SIM_SECONDS:-30}
sim_classes=${VT_SIM_CLASSES:-each}
passed=0
failed=0
started=$SECONDS
# Marks the start of a stage with the minutes and seconds since the run began.
stage() { printf '== [%d:%02d] %s\n' $(((SECONDS - started) / 60)) $(((SECONDS - started) % 60)) "$1"; }

run_ctest() {
  local preset=$1
  if scripts/netns.sh ctest --preset "$preset" -j "$jobs"; then
    echo "ctest ($preset): ok"
    passed=$((passed + 1))
  else
    echo "ctest ($preset): FAILED"
    failed=$((failed + 1))
  fi
}

# A stage that is one script: passed when it succeeds.
script_check() {
  stage "$1"
  if bash "$2"; then
    passed=$((passed + 1))
  else
    echo "$1: FAILED"
    failed=$((failed + 1))
  fi
}

for preset in asan tsan release-gcc; do
  stage "build and test: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  run_ctest "$preset"
done

# The fault campaign on test hosts (scripts/campaign.sh): 8 hosts, about a minute, on
# the asan build; VT_CAMPAIGN_SEED picks another schedule.
stage "fault campaign"
if scripts/campaign.sh "${VT_CAMPAIGN_SEED:-1}" 8 40; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi

# Fuzz targets: each for a bounded time from its seed corpus, several at once.
stage "fuzz targets"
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
  mkdir -p "build/fuzz/artifacts/$name"
  scripts/netns.sh "$bin" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build/fuzz/artifacts/$name/" -print_final_stats=1 "$corpus" >"build/fuzz/logs/$name.log" 2>&1 &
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

# The replica simulation over random seeds for a bounded time (from the asan build);
# a failure prints its seed and step and the command that replays it.
stage "replica simulation"
if scripts/netns.sh build/asan/sim/replica_sim --seconds="$sim_seconds" --classes="$sim_classes"; then
  passed=$((passed + 1))
else
  echo "replica simulation: FAILED"
  failed=$((failed + 1))
fi

# The runtime built with g++ (the build above), installed, and used by a program outside
# the tree.
stage "install check"
if bash scripts/check-install.sh; then
  passed=$((passed + 1))
else
  echo "install check: FAILED"
  failed=$((failed + 1))
fi

# run.sh as a user meets it, on the g++ release build the install check made.
script_check "run script check" scripts/run-check.sh

# The Debian package from the same build: contents, metadata, install, banner, purge.
script_check "package check" scripts/package-check.sh

# The packet dissector on a capture of a run, with tshark.
script_check "dissector check" scripts/dissector-check.sh

if [ "${VT_SKIP_BENCH:-}" != 1 ]; then
  stage "benchmarks"
  # From the g++ release build.
  for bin in build/release-gcc/bench/*_bench; do
    [ -x "$bin" ] || continue
    echo "== $(basename "$bin")"
    # A benchmark checks its own results (and fails when they are wrong); timings are
    # only printed.
    if VT_BENCH_QUICK=1 timeout 600 scripts/netns.sh "$bin"; then
      passed=$((passed + 1))
    else
      echo "benchmark $(basename "$bin"): FAILED"
      failed=$((failed + 1))
    fi
  done
fi

stage "done"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
