#include "thread/clock.h"

#include <algorithm>

#include "port/clock.h"

namespace VThread {
namespace {

// The counter formulas need more than 64 bits: the product of a file time and a counter
// frequency is around 2^87 for a nanosecond counter. They are computed in 128 bits, which
// gives exactly the results of the same formulas in 288-bit arithmetic, because no
// intermediate value ever needs more. With 0 <= ft < 2^64 for every file time and
// 1 <= f < 2^63 for every frequency (a signed 64-bit count), and |c| < 2^63 for every
// counter reading:
// - ft * f < 2^127, so T = (ft * f) div 10^7 satisfies T * 10^7 < 2^127. A target offset
//   T - mid, with |mid| < 2^63, lies in (-2^63, T + 2^63].
// - The offset in use starts at 0 and is either set to a target or moved toward the
//   current target without passing it, so it always lies between 0 and the targets
//   seen so far: within the same bounds. Hence |target - offset| < 2^106, and
//   |target - offset| * 10^6 < 2^126.
// - c + offset lies in (-2^64, T + 2^64], so |c + offset| * 10^7 < 2^127 + 2^88 < 2^128:
//   the magnitude of the product fits an unsigned 128-bit value. Division truncates
//   toward zero, so the quotient of a negative value is the negated quotient of its
//   magnitude, and its low 64 bits are those of the two's complement at any width.
__extension__ using i128 = __int128;
__extension__ using u128 = unsigned __int128;

constexpr uint32_t kFileTimeUnitsPerSecond = 10000000;
constexpr uint64_t kNanosPerSecond = 1000000000;

u128 magnitude(i128 v) { return v < 0 ? u128{0} - static_cast<u128>(v) : static_cast<u128>(v); }

class OperatingSystemClock final : public ClockSource {
 public:
  uint64_t file_time() override { return port::system_file_time(); }
  int64_t counter_frequency() override { return port::performance_frequency(); }
  int64_t counter() override { return port::performance_counter(); }
  void sleep_ms(uint32_t ms) override { port::sleep_ms(ms); }
};

Time combine(uint32_t seconds, uint64_t nanoseconds) {
  return static_cast<Time>(seconds) * static_cast<Time>(kNanosPerSecond) +
         static_cast<Time>(nanoseconds);
}

// The time of day read directly. Seconds are counted in 32 bits, as everywhere the
// runtime splits a time.
Time from_file_time(uint64_t ft, uint64_t epoch) {
  const uint64_t d = ft - epoch;
  return combine(static_cast<uint32_t>(d / kFileTimeUnitsPerSecond),
                 (d % kFileTimeUnitsPerSecond) * 100);
}

// A file time derived from the counter.
Time from_counter_file_time(uint64_t ft, uint64_t epoch) {
  const uint64_t t = (ft - epoch) * 100;
  return combine(static_cast<uint32_t>(t / kNanosPerSecond), t % kNanosPerSecond);
}

}  // namespace

ClockSource& system_clock_source() {
  static OperatingSystemClock* const source = new OperatingSystemClock;
  return *source;
}

struct Clock::State {
  explicit State(ClockSource& s) : source(&s) {}

  ClockSource* source;
  uint64_t epoch = port::file_time_from_utc(1970, 1, 1, 0, 0, 0);
  // Counter ticks per second; 0: the next counter reading calibrates; 1: no usable
  // counter, counter readings use the time of day.
  int64_t frequency = 0;
  i128 target_offset = 0;  // counter-to-file-time offset, in ticks, at the last calibration
  i128 offset = 0;         // the offset in use
  uint32_t ticks_per_microsecond = 1;
  uint32_t readings = 0;  // since the last calibration
  // The counter behind the previous counter reading; bounds the backward slew.
  int64_t last_counter = 0;

  void calibrate();
  void slew(u128 max_backward);
  Time read_counter();
};

void Clock::State::calibrate() {
  const int64_t f = source->counter_frequency();
  if (f <= 0) {
    frequency = 1;
  } else {
    frequency = f;
    const int64_t per_us = f / 1000000;
    ticks_per_microsecond = per_us > 0 ? static_cast<uint32_t>(per_us) : 1;
    const int64_t c1 = source->counter();
    const uint64_t ft = source->file_time();
    const int64_t c2 = source->counter();
    const i128 mid = (i128{c1} + c2) / 2;
    target_offset =
        static_cast<i128>(u128{ft} * static_cast<u128>(f) / kFileTimeUnitsPerSecond) - mid;
  }
  // More than half a second apart: take the new offset over at once.
  const u128 diff = magnitude(target_offset - offset);
  if (diff * 1000000 / static_cast<u128>(frequency) > 500000) offset = target_offset;
  epoch = port::file_time_from_utc(1970, 1, 1, 0, 0, 0);
}

// Moves the offset in use toward the target by one microsecond's worth of ticks. The step
// never passes the target, so the offset settles on it instead of swinging around it, and
// a backward step is held to max_backward ticks.
void Clock::State::slew(u128 max_backward) {
  const u128 step = ticks_per_microsecond;
  if (target_offset > offset) {
    offset += static_cast<i128>(std::min(step, magnitude(target_offset - offset)));
  } else if (target_offset < offset) {
    offset -= static_cast<i128>(std::min({step, magnitude(offset - target_offset), max_backward}));
  }
}

Time Clock::State::read_counter() {
  if (++readings > 1000) {
    frequency = 0;
    readings = 0;
  }
  if (frequency == 0) calibrate();
  if (frequency == 1) {
    // Slew as usual, so that the offset is where it would be once a counter appears.
    slew(ticks_per_microsecond);
    return from_counter_file_time(source->file_time(), epoch);
  }
  // The counter is read before the slew so that a backward step of the offset can be held
  // to the ticks that have passed since the previous reading: the clock then stands still
  // for a moment rather than going back.
  const int64_t c = source->counter();
  const i128 elapsed = i128{c} - last_counter;
  slew(elapsed > 0 ? static_cast<u128>(elapsed) : 0);
  last_counter = c;
  const i128 ticks = i128{c} + offset;
  const u128 q = magnitude(ticks) * kFileTimeUnitsPerSecond / static_cast<u128>(frequency);
  const uint64_t ft = static_cast<uint64_t>(ticks < 0 ? u128{0} - q : q);
  return from_counter_file_time(ft, epoch);
}

Clock::Clock(ClockSource& source) : state_(std::make_unique<State>(source)) {}
Clock::~Clock() = default;

Time Clock::read(bool use_counter) {
  if (use_counter) return state_->read_counter();
  return from_file_time(state_->source->file_time(), state_->epoch);
}

ClockSource& Clock::source() const { return *state_->source; }

void Clock::reset(ClockSource& source) { state_ = std::make_unique<State>(source); }

}  // namespace VThread
