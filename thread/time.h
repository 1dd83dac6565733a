// Time values: one type for durations and absolute times.
//
// Time is a signed 64-bit count of nanoseconds. As an absolute time it counts from
// 1970-01-01 00:00:00 UTC. Arithmetic and comparison are plain integer arithmetic.
#pragma once

#include <cstdint>
#include <string>

namespace VThread {

using Time = int64_t;

// s * 1e9, truncated toward zero.
Time from_seconds(double s);
double to_seconds(Time t);

// The current absolute time. Thread-safe.
Time now();

// Blocks the calling thread for d.
void sleep(Time d);

}  // namespace VThread
