/*
 * Checks the clock functions against known dates, the standard library's clock and fixed text. The
 * timing checks use loose upper bounds, so a slow machine does not fail them.
 */
#include "vornhalt/port/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace port {
namespace {

// Covers both century rules: 2000 has a 29 February, while 1 March 2100 follows a century year
// without one.
TEST(PortClockTest, FileTimeOfCalendarDates) {
  struct Case {
    int year, month, day, hour, minute, second;
    uint64_t file_time;
  };
  const Case cases[] = {
      {1601, 1, 1, 0, 0, 0, 0},
      {1970, 1, 1, 0, 0, 0, 116444736000000000},
      {2000, 2, 29, 12, 30, 15, 125963010150000000},
      {2100, 3, 1, 0, 0, 0, 157520160000000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_time_from_utc(c.year, c.month, c.day, c.hour, c.minute, c.second), c.file_time)
        << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(PortClockTest, TimeOfDayIsTheSystemTimeInFileTimeUnits) {
  const int64_t unix_100ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() /
                             100;
  // Read between two system_clock readings, so it must lie between them, with one unit of slack;
  // setting the clock back meanwhile would fail the test.
  const int64_t ft = static_cast<int64_t>(system_file_time() - 116444736000000000);
  const int64_t unix_100ns_after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count() /
                                   100;
  EXPECT_GE(ft, unix_100ns - 1);
  EXPECT_LE(ft, unix_100ns_after + 1);
}

TEST(PortClockTest, CounterCountsNanosecondsForward) {
  EXPECT_EQ(performance_frequency(), 1000000000);
  const int64_t a = performance_counter();
  sleep_ms(20);
  const int64_t b = performance_counter();
  // 20 ms is 20,000,000 ticks, a true minimum because sleep_ms() resumes after signals.
  EXPECT_GE(b - a, 20000000);
  EXPECT_LT(b - a, 60000000000);  // nanoseconds, not a coarser unit
  sleep_ms(0);
}

TEST(PortClockTest, LocalTimeText) {
  // Mid-June: the same year and month in every time zone.
  const std::string text = format_local_time(1623758400, "%Y-%m", 256);
  EXPECT_EQ(text, "2021-06");
  // "2021-06" needs 8 bytes with its terminating zero; capacity 0 returns before a buffer is made.
  EXPECT_EQ(format_local_time(1623758400, "%Y-%m", 5), "");  // does not fit
  EXPECT_EQ(format_local_time(1623758400, "%Y-%m", 0), "");
}

}  // namespace
}  // namespace port
