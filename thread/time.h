// Time values: one type for durations and absolute times, the process clock and sleep.
//
// Time is a signed 64-bit count of nanoseconds. As an absolute time it counts from
// 1970-01-01 00:00:00 UTC. Arithmetic and comparison are plain integer arithmetic.
//
// now() reads the process clock: the time of day, or, once use_performance_timers is
// set (by the network start-up), the high-resolution counter disciplined against the
// time of day (see thread/clock.h). sleep() also keeps statistics of how late sleeping
// threads wake up (thread/scheduling_stats.h).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace VThread {

using Time = int64_t;

// s * 1e9, truncated toward zero. Values beyond the range of Time saturate; NaN gives 0.
Time from_seconds(double s);
// The whole seconds plus the fraction, which is computed from the remainder alone so
// that it is exact to the nanosecond.
double to_seconds(Time t);

// The current absolute time. Serialised by the clock's TimeMutex.
Time now();

// A short human-readable duration: "0ns", "999ns", "12.5us", "1.5ms", "10s",
// "12.500000000s", "-2.500000000s". A second or more is written in seconds, with all
// nine decimals (after the decimal point of the C numeric locale) unless it is whole;
// less than a second in the largest unit that fits, as a %g number.
std::string format_duration(Time t);

// The absolute time t, in whole seconds, as local calendar time in the C library's "%c"
// form. Empty when the time cannot be converted.
std::string format_local(Time t);

// Blocks the calling thread for d (to the millisecond, truncating; d <= 0 only yields),
// then records the wake-up in the scheduling statistics if it came more than 30 ms late.
void sleep(Time d);

// Whether now() reads the high-resolution counter. False until the network start-up
// copies the configuration parameter of the same name.
extern std::atomic<bool> use_performance_timers;

// Receives the scheduling statistics of a five-minute window (at most once per window,
// and only when the mean lateness is above 180 ms or the largest above 360 ms): the
// window length in seconds (300), the number of wake-ups more than 30 ms late, their
// mean and largest lateness in milliseconds, and the time at which the largest ended.
// Called with the statistics' lock held; max_at is valid only during the call.
using SchedulingReporter = void (*)(int32_t window_seconds, uint32_t events, uint32_t mean_ms,
                                    uint32_t max_ms, const Time* max_at);

// Null until the configuration layer installs the report.
extern std::atomic<SchedulingReporter> scheduling_reporter;

class ClockSource;

// Test seam: makes now() and sleep() use `source` (nullptr: the operating system's
// clocks again) with a freshly started clock. `source` must remain live while it is in
// use; no thread may be inside sleep() when it is replaced.
void TEST_set_clock_source(ClockSource* source);

}  // namespace VThread
