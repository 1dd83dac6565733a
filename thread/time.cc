#include "vornhalt/thread/time.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>

#include "vornhalt/port/clock.h"
#include "vornhalt/thread/clock.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/scheduling_stats.h"
#include "vornhalt/thread/singleton.h"

namespace VThread {

std::atomic<bool> use_performance_timers{false};
std::atomic<SchedulingReporter> scheduling_reporter{nullptr};

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Lateness above this many milliseconds is recorded.
constexpr int64_t kLateMs = 30;

struct ProcessClock {
  TimeMutex mutex;
  Clock clock GUARDED_BY(mutex){system_clock_source()};
  // The source of sleep(); the same as the clock's. Read without the mutex, so that
  // sleep() takes it once only.
  std::atomic<ClockSource*> source{&system_clock_source()};
};

constinit Singleton<ProcessClock> the_clock;

ProcessClock& process_clock() { return the_clock.get(); }

// (t div 10^9) * 1000 + (t mod 10^9) div 10^6, the millisecond form of the runtime.
int64_t to_ms(Time t) { return (t / kNanosPerSecond) * 1000 + (t % kNanosPerSecond) / 1000000; }

}  // namespace

Time from_seconds(double s) {
  const double ns = s * 1e9;
  if (std::isnan(ns)) return 0;
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (ns >= 9223372036854775808.0) return std::numeric_limits<Time>::max();
  if (ns <= -9223372036854775808.0) return std::numeric_limits<Time>::min();
  return static_cast<Time>(ns);
}

double to_seconds(Time t) {
  return static_cast<double>(static_cast<int32_t>(t % kNanosPerSecond)) / 1e9 +
         static_cast<double>(t / kNanosPerSecond);
}

Time now() {
  ProcessClock& c = process_clock();
  ScopedLock hold(c.mutex);
  return c.clock.read(use_performance_timers.load(std::memory_order_relaxed));
}

std::string format_duration(Time t) {
  std::string out;
  // The magnitude is taken unsigned so that the most negative Time has one too.
  uint64_t m = static_cast<uint64_t>(t);
  if (t < 0) {
    out = "-";
    m = 0 - m;
  }
  const uint64_t s = m / kNanosPerSecond;
  const uint32_t n = static_cast<uint32_t>(m % kNanosPerSecond);
  char buf[64];
  if (s != 0) {
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "%llus", static_cast<unsigned long long>(s));
    } else {
      const char point = std::localeconv()->decimal_point[0];
      std::snprintf(buf, sizeof buf, "%llu%c%09us", static_cast<unsigned long long>(s),
                    point != '\0' ? point : '.', n);
    }
  } else if (n >= 1000000) {
    std::snprintf(buf, sizeof buf, "%gms", n / 1e6);
  } else if (n < 1000) {
    std::snprintf(buf, sizeof buf, "%uns", n);
  } else {
    std::snprintf(buf, sizeof buf, "%gus", n / 1e3);
  }
  return out + buf;
}

std::string format_local(Time t) {
  // Divided unsigned, like every split of an absolute time into seconds.
  const uint64_t seconds = static_cast<uint64_t>(t) / kNanosPerSecond;
  return port::format_local_time(static_cast<int64_t>(seconds), "%c", 256);
}

void sleep(Time d) {
  ClockSource& source = *process_clock().source.load(std::memory_order_acquire);
  // A negative duration does not sleep, and does not count as lateness either.
  if (d < 0) d = 0;
  const Time before = now();
  int64_t ms = to_ms(d);
  // The sleep primitive counts in 32 bits; longer sleeps are made of several.
  do {
    const uint32_t part = static_cast<uint32_t>(std::min<int64_t>(ms, 0xFFFFFFFE));
    source.sleep_ms(part);
    ms -= part;
  } while (ms > 0);
  const Time after = now();
  const int64_t lateness_ms = to_ms(after - d - before);
  if (lateness_ms > kLateMs) {
    SchedulingStats::instance().record(static_cast<uint32_t>(lateness_ms), after);
  }
}

void TEST_set_clock_source(ClockSource* source) {
  ProcessClock& c = process_clock();
  ClockSource& s = source != nullptr ? *source : system_clock_source();
  ScopedLock hold(c.mutex);
  c.clock.reset(s);
  c.source.store(&s, std::memory_order_release);
}

}  // namespace VThread
