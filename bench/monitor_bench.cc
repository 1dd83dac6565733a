// Monitor costs, each beside its anchor in one run:
//   disabled   the enabled() test of a channel that is off, vs a plain load of a
//              volatile flag (goal: under 1 ns per test)
//   warning    one enabled "warning" line, built from five insertions and written to
//              standard error (redirected to /dev/null), vs fprintf + fflush of the
//              same text (report)
// VT_BENCH_QUICK=1 shortens every loop so the program ends within seconds.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "bench_support.h"
#include "vornhalt/port/env.h"
#include "vornhalt/testing/subprocess.h"
#include "vornhalt/util/monitor.h"

namespace {

using bench::Clock;
using bench::seconds_since;

// Volatile, so that the compiler reads it on every pass as the channel test does.
volatile bool plain_flag = false;
volatile long sink_counter = 0;

// The disabled test as the runtime writes it; the line is never composed.
double time_disabled(long n) {
  long hits = 0;
  auto start = Clock::now();
  for (long i = 0; i < n; ++i) {
    if (VUtil::channels::srm().enabled()) {
      // A copy, so that the loop counter's address does not escape into the insertion
      // (that would keep the counter in memory and time a store-to-load chain instead).
      const long shown = i;
      VUtil::channels::srm() << "never " << shown << '\n';
      ++hits;
    }
  }
  double t = seconds_since(start);
  sink_counter = sink_counter + hits;
  return t / static_cast<double>(n);
}

double time_plain_load(long n) {
  long hits = 0;
  auto start = Clock::now();
  for (long i = 0; i < n; ++i) {
    if (plain_flag) ++hits;
  }
  double t = seconds_since(start);
  sink_counter = sink_counter + hits;
  return t / static_cast<double>(n);
}

const char* const kHost = "127.0.0.1:49981";

double time_warning(long n) {
  VUtil::Monitor& warning = VUtil::channels::warning();
  auto start = Clock::now();
  for (long i = 0; i < n; ++i) {
    if (warning.enabled())
      warning << "lost contact with " << kHost << " after " << i << " retries\n";
  }
  return seconds_since(start) / static_cast<double>(n);
}

double time_fprintf(long n) {
  auto start = Clock::now();
  for (long i = 0; i < n; ++i) {
    std::fprintf(stderr, "warning: lost contact with %s after %ld retries\n", kHost, i);
    std::fflush(stderr);
  }
  return seconds_since(start) / static_cast<double>(n);
}

}  // namespace

int main() {
  const bool quick = bench::quick();
  const long test_count = quick ? 200'000'000L : 2'000'000'000L;
  const long line_count = quick ? 200'000L : 2'000'000L;

  // The channel under test must start off whatever the caller's environment says.
  port::set_environment("VMONITOR", std::nullopt);
  if (std::freopen("/dev/null", "w", stderr) == nullptr) {
    std::printf("cannot redirect standard error to /dev/null\n");
    return 1;
  }
  VUtil::channels::srm();  // created outside the timed loop

  // Best of three, alternating, so that a slow first pass (the processor still raising its
  // clock) or a neighbour's burst does not decide the figure.
  double disabled = 1e30;
  double plain = 1e30;
  for (int round = 0; round < 3; ++round) {
    disabled = std::min(disabled, time_disabled(test_count / 3));
    plain = std::min(plain, time_plain_load(test_count / 3));
  }
  std::printf("disabled channel test: %.3f ns (goal < 1 ns); plain flag load: %.3f ns\n",
              disabled * 1e9, plain * 1e9);
  std::printf("ratio disabled/plain_load = %.2f\n", disabled / plain);

  double monitor_line = time_warning(line_count);
  double fprintf_line = time_fprintf(line_count);
  std::printf("warning line to /dev/null: monitor %.1f ns, fprintf %.1f ns\n", monitor_line * 1e9,
              fprintf_line * 1e9);
  std::printf("ratio fprintf/monitor = %.2f (report)\n", fprintf_line / monitor_line);
  return 0;
}
