// The runtime's clock: the time of day, or a high-resolution counter disciplined
// against it.
//
// A Clock turns the raw readings of a ClockSource into Time values (nanoseconds since
// 1970-01-01 00:00:00 UTC). Read from the time of day, it returns that time. Read from
// the counter, it calibrates the counter against the time of day on its first reading
// and again after every 1000 further readings; between calibrations it steers the
// offset in use towards the one last measured by one microsecond's worth of ticks per
// reading, so small steps of the time of day are absorbed gradually and the readings do
// not go backwards, while steps of more than half a second are taken over at once at the
// next calibration. The wide intermediate products are computed exactly.
//
// The process-wide clock behind now() is one Clock over the operating system's clocks;
// tests give a Clock (or the process clock, see time.h) a ClockSource of their own.
//
// Thread safety: ClockSource implementations must be callable from any thread. A Clock is
// not thread-safe: its owner serialises read() (the process clock under its TimeMutex).
#pragma once

#include <cstdint>
#include <memory>

#include "vornhalt/thread/time.h"

namespace VThread {

// The raw readings a Clock is built from, and the blocking sleep of sleep().
class ClockSource {
 public:
  ClockSource() = default;
  ClockSource(const ClockSource&) = delete;
  ClockSource& operator=(const ClockSource&) = delete;
  virtual ~ClockSource() = default;

  // The time of day in 100-ns units since 1601-01-01 00:00:00 UTC.
  virtual uint64_t file_time() = 0;
  // Counter ticks per second; 0 when there is no usable counter.
  virtual int64_t counter_frequency() = 0;
  virtual int64_t counter() = 0;
  // Blocks for ms milliseconds; 0 gives up the rest of the time slice.
  virtual void sleep_ms(uint32_t ms) = 0;
};

// The operating system's clocks and sleep. Lives for the process.
ClockSource& system_clock_source();

class Clock {
 public:
  // `source` must remain live while the clock uses it.
  explicit Clock(ClockSource& source);
  ~Clock();
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // The current time, from the counter when use_counter is set, otherwise from the time
  // of day.
  Time read(bool use_counter);

  ClockSource& source() const;

  // Starts over with `source`, as a newly constructed clock would.
  void reset(ClockSource& source);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace VThread
