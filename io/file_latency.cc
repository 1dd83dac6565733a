/*
 * Measures one disk write by the lifetime of a timer object and reports slow ones. The constructor
 * reads the clock, then reports on and restarts the window in the shared statistics if it has run
 * out. The destructor turns the elapsed nanoseconds into milliseconds and updates the same
 * statistics.
 */
#include "vornhalt/io/file_latency.h"

#include "vornhalt/util/monitor.h"

namespace VIO {

namespace {

constexpr VThread::Time kWindow = VThread::Time{300} * 1000000000;
constexpr int32_t kPeriodicReportMs = 60;

}  // namespace

LatencyTimer::LatencyTimer(DiskLatencyStats& stats, const std::string& file_name, int32_t handle,
                           const char* operation)
    : stats_(stats),
      file_name_(file_name),
      handle_(handle),
      start_(VThread::now()),
      operation_(operation) {
  if (start_ <= stats_.window_start + kWindow) return;
  if (stats_.max_ms > kPeriodicReportMs) {
    VUtil::Monitor& warning = VUtil::channels::warning();
    if (warning.enabled()) {
      VThread::ScopedLock line(warning.lock());
      warning << "periodic disk write latency report for '" << file_name_
              << "': highest latency was " << stats_.max_ms << " milliseconds doing "
              << stats_.max_operation << " in the last "
              << (start_ - stats_.window_start) / 1000000000 << " seconds (handle: " << handle_
              << ").\n";
    }
    // Read again so that the time spent on the report does not count as disk latency.
    start_ = VThread::now();
  }
  stats_.window_start = start_;
  // max_operation may stay stale: it is read only with max_ms above 60, and whatever raises max_ms
  // sets it too.
  stats_.max_ms = 0;
}

LatencyTimer::~LatencyTimer() {
  const VThread::Time took = (VThread::now() - start_) / 1000000;
  const int32_t c = took > INT32_MAX ? INT32_MAX : static_cast<int32_t>(took);
  if (c > stats_.max_ms) {
    stats_.max_ms = c;
    stats_.max_operation = operation_;
  }
  // Multiplied in 64 bits, as ten times a large int32_t would overflow. After a report at 100 ms
  // the next needs more than 1000 ms.
  if (stats_.threshold_ms >= 0 && c > stats_.threshold_ms &&
      int64_t{c} > 10 * int64_t{stats_.last_immediate_ms}) {
    stats_.last_immediate_ms = c;
    VUtil::Monitor& warning = VUtil::channels::warning();
    if (warning.enabled()) {
      VThread::ScopedLock line(warning.lock());
      warning << "immediate disk write latency report for '" << file_name_
              << "': detected latency of " << c << " milliseconds doing " << operation_
              << " (handle: " << handle_ << ").\n";
    }
  }
}

}  // namespace VIO
