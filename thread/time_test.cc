#include "vornhalt/thread/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "vornhalt/testing/fake_clock.h"
#include "vornhalt/thread/scheduling_stats.h"

namespace VThread {
namespace {

constexpr Time kMs = 1000000;
constexpr Time kSecond = 1000 * kMs;

TEST(TimeTest, SecondsConvertBothWays) {
  struct Case {
    double seconds;
    Time ns;
  };
  const Case cases[] = {
      {0.0, 0},
      {0.2, 200000000},
      {300.0, 300 * kSecond},
      {1.5, 1500000000},
      {-1.5, -1500000000},
      {1e-9, 1},
      {9.2e9, 9200000000 * kSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(from_seconds(c.seconds), c.ns);
    EXPECT_DOUBLE_EQ(to_seconds(c.ns), c.seconds);
  }
  // Truncation toward zero.
  EXPECT_EQ(from_seconds(2.9999999999e-9), 2);
  EXPECT_EQ(from_seconds(-2.9999999999e-9), -2);
  // The fraction comes from the remainder alone, so it survives a large whole part.
  EXPECT_EQ(to_seconds(4000000000 * kSecond + 1) - 4000000000.0, 0.0);  // below a double ulp
  EXPECT_DOUBLE_EQ(to_seconds(-7), -7e-9);
}

TEST(TimeTest, SecondsOutsideTheRangeSaturate) {
  constexpr Time kMax = std::numeric_limits<Time>::max();
  constexpr Time kMin = std::numeric_limits<Time>::min();
  EXPECT_EQ(from_seconds(1e10), kMax);
  EXPECT_EQ(from_seconds(HUGE_VAL), kMax);
  EXPECT_EQ(from_seconds(-1e10), kMin);
  EXPECT_EQ(from_seconds(-HUGE_VAL), kMin);
  EXPECT_EQ(from_seconds(std::nan("")), 0);
}

TEST(TimeTest, FormatDuration) {
  struct Case {
    Time t;
    const char* text;
  };
  const Case cases[] = {
      {0, "0ns"},
      {999, "999ns"},
      {1000, "1us"},
      {12500, "12.5us"},
      {999999, "999.999us"},
      {1500000, "1.5ms"},
      {999 * kMs, "999ms"},
      {kSecond, "1s"},
      {10 * kSecond, "10s"},
      {12 * kSecond + 500 * kMs, "12.500000000s"},
      {kSecond + 1, "1.000000001s"},
      {-2 * kSecond - 500 * kMs, "-2.500000000s"},
      {-999, "-999ns"},
      {-1500000, "-1.5ms"},
      {std::numeric_limits<Time>::max(), "9223372036.854775807s"},
      {std::numeric_limits<Time>::min(), "-9223372036.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_duration(c.t), c.text) << c.t;
}

TEST(TimeTest, FormatLocalGivesTheCalendarTime) {
  // 2021-06-15 12:00:00 UTC: the same year and month in every time zone.
  const std::string text = format_local(1623758400 * kSecond + 999999999);
  EXPECT_NE(text.find("2021"), std::string::npos) << text;
  EXPECT_NE(text.find("Jun"), std::string::npos) << text;
  EXPECT_EQ(format_local(1623758400 * kSecond), text);  // whole seconds
}

TEST(TimeTest, NowMatchesTheSystemTimeWithEitherClock) {
  for (bool counter : {false, true}) {
    SCOPED_TRACE(counter);
    use_performance_timers = counter;
    auto system = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    const Time before = system();
    const Time t = now();
    const Time after = system();
    // The counter clock may lag or lead the time of day by what its slew has not yet
    // absorbed, well under a second.
    EXPECT_GE(t, before - kSecond);
    EXPECT_LE(t, after + kSecond);
  }
  use_performance_timers = false;
}

TEST(TimeTest, CounterClockNeverGoesBackAcrossThreads) {
  use_performance_timers = true;
  std::vector<std::thread> threads;
  std::vector<int> backwards(4, 0);
  for (int& count : backwards) {
    threads.emplace_back([&count] {
      Time prev = now();
      for (int i = 0; i < 5000; ++i) {
        const Time t = now();
        if (t < prev) ++count;
        prev = t;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  use_performance_timers = false;
  for (int count : backwards) EXPECT_EQ(count, 0);
}

// sleep() against a clock whose time passes only when the test sleeps.
class SleepTest : public testing::Test {
 protected:
  void SetUp() override {
    TEST_set_clock_source(&fake_);
    SchedulingStats::instance().TEST_reset(now());
    reports_.clear();
    scheduling_reporter = &SleepTest::report;
  }
  void TearDown() override {
    scheduling_reporter = nullptr;
    TEST_set_clock_source(nullptr);
  }

  struct Report {
    int32_t window_seconds;
    uint32_t events;
    uint32_t mean_ms;
    uint32_t max_ms;
    Time max_at;
  };
  static void report(int32_t window_seconds, uint32_t events, uint32_t mean_ms, uint32_t max_ms,
                     const Time* max_at) {
    reports_.push_back({window_seconds, events, mean_ms, max_ms, *max_at});
  }

  static SchedulingStats::Figures figures() { return SchedulingStats::instance().figures(); }

  FakeClock fake_;
  static inline std::vector<Report> reports_;
};

TEST_F(SleepTest, OnlyWakeUpsMoreThan30msLateAreRecorded) {
  struct Case {
    Time d;
    Time oversleep;
    uint32_t recorded_ms;  // 0: not recorded
  };
  const Case cases[] = {
      {10 * kSecond, 31 * kMs, 31},
      {10 * kSecond, 30 * kMs, 0},
      {10 * kSecond, 30 * kMs + 999999, 0},  // lateness counts in whole milliseconds
      {0, 45 * kMs, 45},
      // The part of a duration below a millisecond is not slept, which is not lateness.
      {kMs + 999999, 30 * kMs, 0},
      // A negative duration sleeps for nothing and is not late by its own length.
      {-5 * kSecond, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "d " << c.d << " oversleep " << c.oversleep);
    SchedulingStats::instance().TEST_reset(now());
    fake_.oversleep_ns = c.oversleep;
    const Time before = now();
    sleep(c.d);
    const SchedulingStats::Figures f = figures();
    EXPECT_EQ(f.events, c.recorded_ms != 0 ? 1u : 0u);
    EXPECT_EQ(f.total_ms, c.recorded_ms);
    EXPECT_EQ(f.max_ms, c.recorded_ms);
    if (c.recorded_ms != 0) {
      EXPECT_EQ(f.max_at, before + std::max<Time>(c.d, 0) + c.oversleep);
    }
  }
  EXPECT_TRUE(reports_.empty());
}

TEST_F(SleepTest, LongSleepsAreSleptInFull) {
  // Beyond what one 32-bit millisecond count can hold.
  const Time d = Time{5000000000} * kMs;
  const Time before = now();
  sleep(d);
  EXPECT_EQ(now() - before, d);
  EXPECT_EQ(fake_.sleeps, 2);
  EXPECT_EQ(figures().events, 0u);
}

TEST_F(SleepTest, AWindowOfBadSchedulingIsReportedOnceAndStartsOver) {
  fake_.oversleep_ns = 200 * kMs;
  // Each ten-second sleep ends 10.2 s after the last: the 30th is the first to end 301 s
  // or more after the window began.
  Time max_at = 0;
  for (int i = 1; i < 30; ++i) {
    sleep(10 * kSecond);
    if (i == 1) {
      // A later wake-up as late as the first does not move the time of the largest.
      max_at = now();
    }
  }
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(figures().events, 29u);
  sleep(10 * kSecond);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].window_seconds, 300);
  EXPECT_EQ(reports_[0].events, 30u);
  EXPECT_EQ(reports_[0].mean_ms, 200u);
  EXPECT_EQ(reports_[0].max_ms, 200u);
  EXPECT_EQ(reports_[0].max_at, max_at);
  const SchedulingStats::Figures f = figures();
  EXPECT_EQ(f.events, 0u);
  EXPECT_EQ(f.total_ms, 0u);
  EXPECT_EQ(f.max_ms, 0u);
  EXPECT_EQ(f.max_at, 0);
  EXPECT_EQ(f.window_start, now());
}

TEST_F(SleepTest, AWindowIsReportedOnlyWhenItsMeanOrMaximumIsHigh) {
  struct Case {
    Time oversleep;  // of every sleep
    Time one_worst;  // of one sleep in the middle
    bool reported;
  };
  const Case cases[] = {
      {180 * kMs, 180 * kMs, false},  // mean 180, max 180: neither above its threshold
      {181 * kMs, 181 * kMs, true},   // mean above 180
      {40 * kMs, 361 * kMs, true},    // max above 360
      {40 * kMs, 360 * kMs, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.oversleep << " " << c.one_worst);
    SchedulingStats::instance().TEST_reset(now());
    reports_.clear();
    const Time start = now();
    for (int i = 0; now() - start < 301 * kSecond; ++i) {
      fake_.oversleep_ns = i == 5 ? c.one_worst : c.oversleep;
      sleep(10 * kSecond);
    }
    EXPECT_EQ(reports_.size(), c.reported ? 1u : 0u);
    EXPECT_EQ(figures().events, 0u);  // the window starts over either way
  }
}

}  // namespace
}  // namespace VThread
