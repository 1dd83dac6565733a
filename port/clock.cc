/*
 * Reads the system clocks, converts UTC dates to file times, sleeps and formats local time.
 * system_file_time() scales the real-time clock to 100-ns units and adds the 1970 offset that
 * file_time_from_utc() computes from a difference of day numbers. performance_counter() and
 * performance_frequency() must keep the same unit, nanoseconds.
 */
#include "vornhalt/port/clock.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

#include <vector>

namespace port {
namespace {

constexpr uint64_t kFileTimeUnitsPerSecond = 10000000;

// Days from 1970-01-01 to the given proleptic Gregorian date (negative before it).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // January and February count towards the previous year, which puts the leap day at the year's
  // end.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days since 1 March: 1 January gives (153 * 10 + 2) / 5 + 1 - 1 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

uint64_t system_file_time() {
  // 1601-01-01 lies 11644473600 s before 1970-01-01.
  static const uint64_t unix_epoch = file_time_from_utc(1970, 1, 1, 0, 0, 0);
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return unix_epoch + static_cast<uint64_t>(ts.tv_sec) * kFileTimeUnitsPerSecond +
         static_cast<uint64_t>(ts.tv_nsec) / 100;
}

uint64_t file_time_from_utc(int year, int month, int day, int hour, int minute, int second) {
  const int64_t days = days_from_civil(year, month, day) - days_from_civil(1601, 1, 1);
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second;
  return static_cast<uint64_t>(secs) * kFileTimeUnitsPerSecond;
}

int64_t performance_frequency() { return 1000000000; }

int64_t performance_counter() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_ms(uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  // Receives the unslept time, so a signal does not restart the whole wait.
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

std::string format_local_time(int64_t seconds, const char* pattern, size_t capacity) {
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  if (capacity == 0 || localtime_r(&t, &local) == nullptr) return {};
  std::vector<char> buf(capacity);
  const size_t n = strftime(buf.data(), buf.size(), pattern, &local);
  // strftime returns 0 when the text and its terminating zero do not fit, so the result is then
  // empty.
  return std::string(buf.data(), n);
}

}  // namespace port
