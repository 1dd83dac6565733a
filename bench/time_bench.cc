// now() against the operating system's clock_gettime.
//
// Workloads, each a tight loop of single readings on one thread:
//   realtime   clock_gettime(CLOCK_REALTIME), the anchor of the time-of-day clock
//   now/tod    now() reading the time of day (mutex, one system call)
//   monotonic  clock_gettime(CLOCK_MONOTONIC), the anchor of the counter clock
//   now/ctr    now() reading the counter (mutex, one system call, 288-bit offset arithmetic,
//              a calibration every 1001 readings)
// Ratios are speeds relative to the anchor (anchor time / our time); they are reported,
// there is no goal. VT_BENCH_QUICK=1 shortens the run.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_support.h"
#include "vornhalt/thread/time.h"

namespace {

volatile int64_t sink;

template <class Fn>
double ns_per_call(int64_t calls, int rounds, Fn&& fn) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    int64_t acc = 0;
    for (int64_t i = 0; i < calls; ++i) acc += fn();
    const auto end = std::chrono::steady_clock::now();
    sink = acc;
    best = std::min(best, std::chrono::duration<double, std::nano>(end - start).count() / calls);
  }
  return best;
}

int64_t os_clock(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int main() {
  const bool quick = bench::quick();
  const int64_t calls = quick ? 200000 : 5000000;
  const int rounds = quick ? 3 : 5;

  const double realtime = ns_per_call(calls, rounds, [] { return os_clock(CLOCK_REALTIME); });
  VThread::use_performance_timers = false;
  const double now_tod = ns_per_call(calls, rounds, [] { return VThread::now(); });
  const double monotonic = ns_per_call(calls, rounds, [] { return os_clock(CLOCK_MONOTONIC); });
  VThread::use_performance_timers = true;
  const double now_ctr = ns_per_call(calls, rounds, [] { return VThread::now(); });
  VThread::use_performance_timers = false;

  std::printf("%-46s %8.1f ns\n", "clock_gettime(CLOCK_REALTIME)", realtime);
  std::printf("%-46s %8.1f ns\n", "now(), time of day", now_tod);
  std::printf("%-46s %8.1f ns\n", "clock_gettime(CLOCK_MONOTONIC)", monotonic);
  std::printf("%-46s %8.1f ns\n", "now(), counter", now_ctr);
  std::printf("ratio now(time of day)/clock_gettime(REALTIME) = %.2f (report)\n",
              realtime / now_tod);
  std::printf("ratio now(counter)/clock_gettime(MONOTONIC) = %.2f (report)\n", monotonic / now_ctr);
  return 0;
}
