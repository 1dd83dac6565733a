// The operating system's clocks, sleep and local-time formatting.
//
// The runtime's clock is built from two raw readings: the time of day as a file time (a
// count of 100-ns units since 1601-01-01 00:00:00 UTC) and a high-resolution counter that
// only ever moves forward. Here the time of day is the real-time clock and the counter is
// the monotonic clock counted in nanoseconds.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace port {

// The current time of day in 100-ns units since 1601-01-01 00:00:00 UTC.
uint64_t system_file_time();

// The file time of a calendar date and time of day in UTC (month 1-12, day 1-31).
uint64_t file_time_from_utc(int year, int month, int day, int hour, int minute, int second);

// Ticks per second of performance_counter(); 0 would mean that there is no counter.
int64_t performance_frequency();

// The monotonic counter, in ticks of performance_frequency().
int64_t performance_counter();

// Blocks the calling thread for ms milliseconds; 0 gives up the rest of the time slice.
// Resumes after signals until the whole time has passed.
void sleep_ms(uint32_t ms);

// `seconds` since 1970 as local calendar time formatted with the strftime `pattern`
// into at most `capacity` bytes (terminating zero included). Empty when the time cannot
// be converted or the text does not fit.
std::string format_local_time(int64_t seconds, const char* pattern, size_t capacity);

}  // namespace port
