/*
 * Gathers lateness figures under one mutex; no timer closes a window, so it stays open until a
 * record() call finds it expired and clears it under the same lock.
 */
#include "vornhalt/thread/scheduling_stats.h"

#include "vornhalt/thread/singleton.h"

namespace VThread {
namespace {

// A fixed figure for the reporter, not the measured span.
constexpr int32_t kReportedWindowSeconds = 300;
constexpr Time kWindow = Time{301} * 1000000000;
constexpr uint32_t kMeanThresholdMs = 180;
constexpr uint32_t kMaxThresholdMs = 360;

constinit Singleton<SchedulingStats> the_stats;

}  // namespace

SchedulingStats& SchedulingStats::instance() {
  return the_stats.get([] { return std::make_unique<SchedulingStats>(now()); });
}

SchedulingStats::SchedulingStats(Time window_start) : window_start_(window_start) {}

void SchedulingStats::record(uint32_t lateness_ms, Time after) {
  ScopedLock hold(mutex_);
  total_ms_ += lateness_ms;
  events_ += 1;
  if (lateness_ms > max_ms_) {
    max_ms_ = lateness_ms;
    max_at_ = after;
  }
  // The closing wake-up is already counted, so the division below has an event to divide by.
  if (after - window_start_ < kWindow) return;
  if (SchedulingReporter report = scheduling_reporter.load(std::memory_order_acquire)) {
    // Whole milliseconds: 361 ms over 2 events gives 180, not above the threshold.
    const uint32_t mean = total_ms_ / events_;
    if (mean > kMeanThresholdMs || max_ms_ > kMaxThresholdMs) {
      report(kReportedWindowSeconds, events_, mean, max_ms_, &max_at_);
    }
  }
  total_ms_ = 0;
  events_ = 0;
  max_ms_ = 0;
  max_at_ = 0;
  // Read afresh, so time spent in the reporter stays out of the new window.
  window_start_ = now();
}

SchedulingStats::Figures SchedulingStats::figures() {
  ScopedLock hold(mutex_);
  return Figures{total_ms_, events_, max_ms_, max_at_, window_start_};
}

void SchedulingStats::TEST_reset(Time window_start) {
  ScopedLock hold(mutex_);
  total_ms_ = 0;
  events_ = 0;
  max_ms_ = 0;
  max_at_ = 0;
  window_start_ = window_start;
}

}  // namespace VThread
