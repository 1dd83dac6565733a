// Disk write latency of one open file: the statistics a file keeps and the timer it puts
// around each write to disk.
//
// A timer measures one operation. Its start closes a five-minute window that is over: if
// the window's slowest operation took more than 60 ms, a periodic report names it on the
// "warning" channel; the window then restarts. Its end records the time taken as the
// window's maximum when it is the largest so far, and makes an immediate report on
// "warning" when it exceeds the threshold and is more than ten times the last
// immediate report's latency.
//
// Thread safety: none; the statistics belong to their file's owner.
#pragma once

#include <cstdint>
#include <string>

#include "vornhalt/thread/time.h"

namespace VIO {

struct DiskLatencyStats {
  // threshold_ms negative: no immediate reports.
  DiskLatencyStats(int32_t threshold_ms, VThread::Time window_start)
      : threshold_ms(threshold_ms), window_start(window_start) {}

  int32_t last_immediate_ms = 0;
  int32_t threshold_ms;
  VThread::Time window_start;
  int32_t max_ms = 0;
  const char* max_operation = "<invalid operation>";
};

class LatencyTimer {
 public:
  // REQUIRES: stats, file_name and operation outlive the timer.
  LatencyTimer(DiskLatencyStats& stats, const std::string& file_name, int32_t handle,
               const char* operation);
  ~LatencyTimer();
  LatencyTimer(const LatencyTimer&) = delete;
  LatencyTimer& operator=(const LatencyTimer&) = delete;

 private:
  DiskLatencyStats& stats_;
  const std::string& file_name_;
  int32_t handle_;
  VThread::Time start_;
  const char* operation_;
};

}  // namespace VIO
