#include "vornhalt/thread/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <random>

#include "vornhalt/testing/fake_clock.h"
#include "vornhalt/type/fixed_int.h"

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
    if (expected == 0) {
      EXPECT_EQ(prev_gap, 0);
    }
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

__extension__ using U128 = unsigned __int128;

// A source whose every reading is set by the test; each counter() call then moves the
// counter on by step, so that the calibration's two readings differ.
struct ScriptedSource final : ClockSource {
  uint64_t file_time() override { return r.ft; }
  int64_t counter_frequency() override { return r.frequency; }
  int64_t counter() override {
    const int64_t c = r.ticks;
    r.ticks = static_cast<int64_t>(static_cast<uint64_t>(c) + static_cast<uint64_t>(r.step));
    return c;
  }
  void sleep_ms(uint32_t) override {}

  struct Readings {
    uint64_t ft = 0;
    int64_t frequency = 0;
    int64_t ticks = 0;
    int64_t step = 0;  // counter movement per counter() call
  } r;
};

// The counter clock's formulas in 288-bit arithmetic: a second computation of what Clock
// does in narrower integers, over every reading.
class WideModel {
 public:
  Time read(ClockSource& s) {
    if (++readings_ > 1000) {
      frequency_ = Wide();
      readings_ = 0;
    }
    if (Wide::is_zero(frequency_)) {
      const int64_t f = s.counter_frequency();
      if (f <= 0) {
        frequency_ = wide(1);
      } else {
        frequency_ = wide(f);
        // Held in 32 bits, like the clock's.
        tpus_ = f / 1000000 > 0 ? static_cast<uint32_t>(f / 1000000) : 1;
        const int64_t c1 = s.counter();
        const uint64_t ft = s.file_time();
        const int64_t c2 = s.counter();
        target_ = Wide::from_u64(ft) * wide(f) / wide(10000000) - (wide(c1) + wide(c2)) / wide(2);
      }
      if (abs(target_ - offset_) * wide(1000000) / frequency_ > wide(500000)) offset_ = target_;
    }
    uint64_t ft;
    if (frequency_ == wide(1)) {
      slew(wide(tpus_));
      ft = s.file_time();
    } else {
      const int64_t c = s.counter();
      const Wide elapsed = wide(c) - wide(last_);
      slew(elapsed.is_negative() ? Wide() : elapsed);
      last_ = c;
      ft = ((wide(c) + offset_) * wide(10000000) / frequency_).low_u64();
    }
    const uint64_t t = (ft - FakeClock::kUnixEpochFileTime) * 100;
    return Time{static_cast<uint32_t>(t / 1000000000)} * 1000000000 +
           static_cast<Time>(t % 1000000000);
  }

 private:
  using Wide = VType::FixedInt288;
  static Wide wide(int64_t v) {
    return v >= 0 ? Wide::from_u64(static_cast<uint64_t>(v))
                  : -Wide::from_u64(0 - static_cast<uint64_t>(v));
  }
  static Wide abs(const Wide& v) { return v.is_negative() ? -v : v; }

  void slew(const Wide& max_backward) {
    const Wide step = wide(tpus_);
    if (target_ > offset_) {
      offset_ += std::min(step, target_ - offset_);
    } else if (target_ < offset_) {
      offset_ -= std::min({step, offset_ - target_, max_backward});
    }
  }

  Wide frequency_, target_, offset_;
  uint32_t tpus_ = 1;
  uint32_t readings_ = 0;
  int64_t last_ = 0;
};

// Random sources over the whole range of every reading (file times near 2^64, counters of
// either sign, frequencies up to 2^63 - 1), with mostly small moves between readings so
// that the slew runs in both directions, and now and then a jump.
TEST(ClockTest, CounterReadingsMatchTheFormulasInWideArithmetic) {
  std::mt19937_64 rng(20261222);
  const int64_t frequencies[] = {
      0,          -5,         1,           999999,
      1000000,    1000000000, 3000000007,  std::numeric_limits<int64_t>::max(),
      2000000000, 10000000,   123456789012};
  auto pick = [&](uint64_t n) { return rng() % n; };
  for (int scenario = 0; scenario < 40; ++scenario) {
    SCOPED_TRACE(scenario);
    ScriptedSource source;
    ScriptedSource::Readings& r = source.r;
    r.frequency = frequencies[pick(std::size(frequencies))];
    r.ft = scenario % 4 == 0 ? rng() : FakeClock::kUnixEpochFileTime + pick(uint64_t{1} << 58);
    r.ticks = static_cast<int64_t>(rng());
    Clock clock(source);
    WideModel model;
    for (int i = 0; i < 5000; ++i) {
      switch (pick(20000)) {
        case 0:
          r.ft = rng();
          break;
        case 1:
          r.ticks = static_cast<int64_t>(rng());
          break;
        case 2:
          r.frequency = frequencies[pick(std::size(frequencies))];
          break;
        case 3:
          r.step = static_cast<int64_t>(rng());
          break;
        case 4:  // the time of day steps by up to 2 s
          r.ft -= pick(20000000);
          break;
        case 5:
          r.ft += pick(20000000);
          break;
        default: {
          // Both clocks move on by the same time, give or take a few ticks.
          const uint64_t d = pick(200);
          const uint64_t f = r.frequency > 0 ? static_cast<uint64_t>(r.frequency) : 0;
          r.ft += d;
          const uint64_t jitter = 2 * std::max<uint64_t>(f / 1000000, 1);  // 2 us
          const uint64_t moved = static_cast<uint64_t>(U128{d} * f / 10000000);
          r.ticks = static_cast<int64_t>(static_cast<uint64_t>(r.ticks) + moved +
                                         pick(2 * jitter + 1) - jitter);
          r.step = static_cast<int64_t>(pick(5));
        }
      }
      const ScriptedSource::Readings before = r;
      const Time got = clock.read(true);
      const int64_t ticks_after = r.ticks;
      r = before;
      ASSERT_EQ(got, model.read(source)) << "reading " << i;
      ASSERT_EQ(r.ticks, ticks_after) << "reading " << i;
    }
  }
}

}  // namespace
}  // namespace VThread
