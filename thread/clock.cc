#include "vornhalt/thread/clock.h"

#include "vornhalt/port/clock.h"
#include "vornhalt/type/fixed_int.h"

namespace VThread {
namespace {

constexpr uint32_t kFileTimeUnitsPerSecond = 10000000;
constexpr uint64_t kNanosPerSecond = 1000000000;

// The counter formulas are computed exactly in 288 bits: the product of a file time and
// a counter frequency (around 2^87 for a nanosecond counter) does not fit 64 bits.
using Wide = VType::FixedInt288;

Wide wide(int64_t v) {
  return v >= 0 ? Wide::from_u64(static_cast<uint64_t>(v))
                : -Wide::from_u64(0 - static_cast<uint64_t>(v));
}
Wide wide_u(uint64_t v) { return Wide::from_u64(v); }
Wide abs(const Wide& a) { return a.is_negative() ? -a : a; }
const Wide& min(const Wide& a, const Wide& b) { return b < a ? b : a; }

// Constants are made where they are used: a global would be wiped by its destructor at
// exit while other threads may still read the clock.
Wide small(uint32_t v) { return Wide::from_u32(v); }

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
  Wide frequency;
  Wide target_offset;  // counter-to-file-time offset, in ticks, at the last calibration
  Wide offset;         // the offset in use
  uint32_t ticks_per_microsecond = 1;
  uint32_t readings = 0;  // since the last calibration
  // The counter behind the previous counter reading; bounds the backward slew.
  int64_t last_counter = 0;

  void calibrate();
  void slew(const Wide& max_backward);
  Time read_counter();
};

void Clock::State::calibrate() {
  const int64_t f = source->counter_frequency();
  if (f <= 0) {
    frequency = small(1);
  } else {
    frequency = wide(f);
    const int64_t per_us = f / 1000000;
    ticks_per_microsecond = per_us > 0 ? static_cast<uint32_t>(per_us) : 1;
    const int64_t c1 = source->counter();
    const uint64_t ft = source->file_time();
    const int64_t c2 = source->counter();
    const Wide mid = (wide(c1) + wide(c2)) / small(2);
    target_offset = wide_u(ft) * frequency / small(kFileTimeUnitsPerSecond) - mid;
  }
  // More than half a second apart: take the new offset over at once.
  const Wide diff = abs(target_offset - offset);
  if (diff * small(1000000) / frequency > small(500000)) offset = target_offset;
  epoch = port::file_time_from_utc(1970, 1, 1, 0, 0, 0);
}

// Moves the offset in use toward the target by one microsecond's worth of ticks. The step
// never passes the target, so the offset settles on it instead of swinging around it, and
// a backward step is held to max_backward ticks.
void Clock::State::slew(const Wide& max_backward) {
  const Wide step = small(ticks_per_microsecond);
  const int sign = Wide::compare(target_offset, offset);
  if (sign > 0) {
    offset += min(step, target_offset - offset);
  } else if (sign < 0) {
    offset -= min(min(step, offset - target_offset), max_backward);
  }
}

Time Clock::State::read_counter() {
  if (++readings > 1000) {
    frequency = Wide();
    readings = 0;
  }
  if (Wide::is_zero(frequency)) calibrate();
  if (frequency == small(1)) {
    // Slew as usual, so that the offset is where it would be once a counter appears.
    slew(small(ticks_per_microsecond));
    return from_counter_file_time(source->file_time(), epoch);
  }
  // The counter is read before the slew so that a backward step of the offset can be held
  // to the ticks that have passed since the previous reading: the clock then stands still
  // for a moment rather than going back.
  const int64_t c = source->counter();
  const Wide elapsed = wide(c) - wide(last_counter);
  slew(elapsed.is_negative() ? Wide() : elapsed);
  last_counter = c;
  const uint64_t ft = ((wide(c) + offset) * small(kFileTimeUnitsPerSecond) / frequency).low_u64();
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
