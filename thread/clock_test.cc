#include "thread/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "thread/fake_clock.h"

namespace VThread {
namespace {

constexpr int64_t kUs = 1000;
constexpr int64_t kMs = 1000 * kUs;
constexpr int64_t kSecond = 1000 * kMs;
// Readings from the time of day are truncated to its 100-ns units.
constexpr int64_t kGrain = 100;
// The counter is calibrated on the first reading and again after every 1000 further ones.
constexpr int kRecalibration = 1001;

TEST(ClockTest, ReadsTheTimeOfDayOrTheCounterCalibratedAgainstIt) {
  FakeClock fake;
  Clock clock(fake);
  EXPECT_EQ(clock.read(false), fake.wall());
  EXPECT_EQ(clock.read(true), fake.wall());
  fake.advance(12345);
  EXPECT_EQ(clock.read(true), fake.wall() / kGrain * kGrain);
  EXPECT_EQ(clock.read(false), fake.wall() / kGrain * kGrain);

  // The time of day, read directly, follows a step at once.
  fake.step_wall(2 * kSecond);
  EXPECT_EQ(clock.read(false), fake.wall() / kGrain * kGrain);
}

TEST(ClockTest, WithoutACounterTheCounterClockReadsTheTimeOfDay) {
  FakeClock fake;
  fake.frequency = 0;
  Clock clock(fake);
  EXPECT_EQ(clock.read(true), fake.wall());
  fake.step_wall(-2 * kSecond);
  fake.advance(700);
  EXPECT_EQ(clock.read(true), fake.wall());
}

// Steps of the time of day up to half a second are absorbed by the slew: never more than
// a microsecond per reading, always toward the time of day, and never backwards.
TEST(ClockTest, SmallStepsOfTheTimeOfDayAreSlewed) {
  struct Case {
    int64_t step;     // of the time of day, after the first calibration
    int64_t spacing;  // counter time between readings
  };
  const Case cases[] = {
      {300 * kMs, 10 * kUs},
      {-300 * kMs, 10 * kUs},
      // Readings closer together than the slew step: a backward slew must not make the
      // clock go back; it stands still instead.
      {-300 * kMs, 100},
      {300 * kMs, 100},
      // Not a whole number of slew steps: the offset settles on the target.
      {-2500, 10 * kUs},
      {2500, 10 * kUs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "step " << c.step << " spacing " << c.spacing);
    FakeClock fake;
    Clock clock(fake);
    Time prev = clock.read(true);
    fake.step_wall(c.step);
    int64_t prev_gap = -c.step;
    const int readings = 3 * kRecalibration;
    for (int i = 2; i <= readings; ++i) {
      fake.advance(c.spacing);
      const Time t = clock.read(true);
      const int64_t gap = t - fake.wall();
      ASSERT_GE(t, prev) << "reading " << i;
      if (i < kRecalibration) {
        ASSERT_LE(std::abs(gap + c.step), kGrain) << "reading " << i;
      } else {
        ASSERT_LE(std::abs(gap - prev_gap), kUs + kGrain) << "reading " << i;
        ASSERT_LE(std::abs(gap), std::abs(prev_gap) + kGrain) << "reading " << i;
      }
      prev = t;
      prev_gap = gap;
    }
    const int64_t per_reading = c.step < 0 ? std::min(kUs, c.spacing) : kUs;
    const int64_t absorbed = (readings - kRecalibration) * per_reading;
    const int64_t expected = std::max<int64_t>(0, std::abs(c.step) - absorbed);
    EXPECT_NEAR(static_cast<double>(std::abs(prev_gap)), static_cast<double>(expected),
                static_cast<double>(per_reading + kGrain));
    if (expected == 0) EXPECT_EQ(prev_gap, 0);
  }
}

// Steps of more than half a second are taken over at the next calibration.
TEST(ClockTest, LargeStepsOfTheTimeOfDayAreTakenOverAtTheNextCalibration) {
  for (int64_t step : {2 * kSecond, -2 * kSecond, 600 * kMs, -600 * kMs}) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    FakeClock fake;
    Clock clock(fake);
    clock.read(true);
    fake.step_wall(step);
    for (int i = 2; i < kRecalibration; ++i) {
      fake.advance(10 * kUs);
      ASSERT_LE(std::abs(clock.read(true) - fake.wall() + step), kGrain) << "reading " << i;
    }
    fake.advance(10 * kUs);
    EXPECT_LE(std::abs(clock.read(true) - fake.wall()), kGrain);
    fake.advance(10 * kUs);
    EXPECT_LE(std::abs(clock.read(true) - fake.wall()), kGrain);
  }
}

TEST(ClockTest, ResetStartsOverWithTheNewSource) {
  FakeClock first;
  FakeClock second;
  second.step_wall(-3 * kSecond);
  Clock clock(first);
  EXPECT_EQ(clock.read(true), first.wall());
  clock.reset(second);
  EXPECT_EQ(&clock.source(), &second);
  // A fresh calibration: the new time is taken over at once, not slewed.
  EXPECT_EQ(clock.read(true), second.wall());
}

}  // namespace
}  // namespace VThread
