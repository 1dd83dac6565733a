/*
 * Measures a call between a timer's constructor and destructor and keeps the results in the
 * DiskLatencyStats shared by successive timers of a file. The constructor closes an expired
 * window, with a periodic report if its highest latency was bad enough; the destructor records the
 * new latency and may report it at once. Both write to the warning channel, but only the periodic
 * report also sends a health event.
 */
#include "vornhalt/io/health/latency_timer.h"

#include <algorithm>

#include "vornhalt/config/parameters.h"
#include "vornhalt/io/health/health_event.h"
#include "vornhalt/util/monitor.h"

namespace VIO {
namespace {

// The factor has type Time because 300 s is 3e11 ns, which does not fit in 32 bits.
constexpr VThread::Time kWindow = 300 * VThread::Time{1000000000};
constexpr int32_t kPeriodicReportAboveMs = 60;

// Whole milliseconds, truncated, kept within the statistics' 32-bit range.
int32_t whole_ms(VThread::Time d) {
  // 1,999,999 ns gives 1. If the clock steps back the result is 0 or negative, which the
  // destructor never records, as max_ms is at least 0.
  return static_cast<int32_t>(std::clamp<VThread::Time>(d / 1000000, INT32_MIN, INT32_MAX));
}

}  // namespace

DiskLatencyStats::DiskLatencyStats()
    : DiskLatencyStats(VThread::now(), VConfig::params::disk_latency_threshold.get_local()) {}

DiskLatencyStats::DiskLatencyStats(VThread::Time start, int32_t threshold)
    : threshold_ms(threshold), window_start(start) {}

LatencyTimer::LatencyTimer(DiskLatencyStats& stats, const std::string& file_name, int32_t handle,
                           const char* operation)
    : stats_(stats), file_name_(file_name), handle_(handle), operation_(operation) {
  start_ = VThread::now();
  // A call starting exactly 300 s after the window began still belongs to it.
  if (start_ <= stats_.window_start + kWindow) return;
  if (stats_.max_ms > kPeriodicReportAboveMs) {
    VUtil::Monitor& warning = VUtil::channels::warning();
    if (VUtil::MonitorLine line{warning}) {
      line << "periodic disk write latency report for '" << file_name_ << "': highest latency was "
           << stats_.max_ms << " milliseconds doing " << stats_.max_operation << " in the last "
           << (start_ - stats_.window_start) / 1000000000 << " seconds (handle: " << handle_
           << ").";
    }
    HealthEvent()
        .add_text("file", file_name_)
        .add_text("operation", stats_.max_operation)
        .add_double("disk_latency_milliseconds", stats_.max_ms)
        .send();
    // The report may have taken a while; the new window starts after it.
    start_ = VThread::now();
  }
  stats_.window_start = start_;
  // max_operation keeps its old text; it is not reported until max_ms exceeds 60 again, and by
  // then it has been overwritten.
  stats_.max_ms = 0;
}

LatencyTimer::~LatencyTimer() {
  const int32_t c = whole_ms(VThread::now() - start_);
  if (c > stats_.max_ms) {
    stats_.max_ms = c;
    stats_.max_operation = operation_;
  }
  // With threshold 100, a first call of 150 ms is reported (last is 0), 200 is not (needs more
  // than 1500), 2000 is, and the next must exceed 20000. The product is 64-bit because ten times a
  // large int32_t would overflow.
  if (stats_.threshold_ms >= 0 && c > stats_.threshold_ms &&
      int64_t{c} > 10 * int64_t{stats_.last_immediate_ms}) {
    stats_.last_immediate_ms = c;
    VUtil::Monitor& warning = VUtil::channels::warning();
    if (VUtil::MonitorLine line{warning}) {
      line << "immediate disk write latency report for '" << file_name_ << "': detected latency of "
           << c << " milliseconds doing " << operation_ << " (handle: " << handle_ << ").";
    }
  }
}

}  // namespace VIO
