// A ClockSource for tests: time passes only when the test says so.
//
// The counter counts nanoseconds; the time of day is the counter plus a settable
// difference, so a test can step the time of day without touching the counter. sleep_ms
// lets the requested time pass, plus `oversleep_ns`.
//
// Thread safety: none; one test thread drives it.
#pragma once

#include <cstdint>

#include "vornhalt/thread/clock.h"

namespace VThread {

class FakeClock final : public ClockSource {
 public:
  // File time of 1970-01-01 00:00:00 UTC.
  static constexpr uint64_t kUnixEpochFileTime = 116444736000000000;

  uint64_t file_time() override { return kUnixEpochFileTime + static_cast<uint64_t>(wall()) / 100; }
  int64_t counter_frequency() override { return frequency; }
  int64_t counter() override { return counter_ns; }
  void sleep_ms(uint32_t ms) override {
    ++sleeps;
    advance(static_cast<int64_t>(ms) * 1000000 + oversleep_ns);
  }

  void advance(int64_t ns) { counter_ns += ns; }
  // The time of day in nanoseconds since 1970.
  int64_t wall() const { return counter_ns + wall_minus_counter; }
  void step_wall(int64_t ns) { wall_minus_counter += ns; }

  int64_t frequency = 1000000000;
  int64_t counter_ns = 5000000000000;                                // a machine up for 83 minutes
  int64_t wall_minus_counter = 1750000000000000000 - 5000000000000;  // mid-2025
  int64_t oversleep_ns = 0;
  int sleeps = 0;
};

}  // namespace VThread
