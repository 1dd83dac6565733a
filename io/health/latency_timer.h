// Disk write latency accounting: one DiskLatencyStats per open file, and a LatencyTimer
// around each timed call.
//
//   VIO::DiskLatencyStats stats;  // with the file's record, when the file is opened
//   ...
//   {
//     VIO::LatencyTimer timer(stats, name, handle, "WriteFile");
//     ... the write ...
//   }  // the timer ends here
//
// Reports, on the "warning" channel and as health events:
// - immediate: a call that took more than disk_latency_threshold ms (default 100; a
//   negative threshold switches these off) and more than ten times the last latency
//   reported immediately for that file:
//     immediate disk write latency report for '<file>': detected latency of <c>
//     milliseconds doing <operation> (handle: <h>).
// - periodic: the first timed call more than 300 s after the current window began ends
//   the window; if its highest latency was above 60 ms:
//     periodic disk write latency report for '<file>': highest latency was <max>
//     milliseconds doing <operation> in the last <s> seconds (handle: <h>).
//   plus a health event (text "file", text "operation", double
//   "disk_latency_milliseconds"). A new window starts either way.
//
// Thread safety: none; the thread that owns the file uses its statistics (the file
// layer serialises the operations of one file).
#pragma once

#include <cstdint>
#include <string>

#include "vornhalt/thread/time.h"

namespace VIO {

struct DiskLatencyStats {
  // The window starts at now(); the threshold comes from disk_latency_threshold.
  DiskLatencyStats();
  DiskLatencyStats(VThread::Time window_start, int32_t threshold_ms);

  int32_t last_immediate_ms = 0;  // latency of the last immediate report; never reset
  int32_t threshold_ms;           // negative: no immediate reports
  VThread::Time window_start;     // start of the current five-minute window
  int32_t max_ms = 0;             // highest latency in the window
  const char* max_operation = "<invalid operation>";  // the operation of max_ms
};

class LatencyTimer {
 public:
  // Call just before the timed operation. Ends the statistics' window (with its
  // periodic report) when it is over.
  // REQUIRES: stats and file_name outlive the timer; operation is a text of static
  // storage duration (the statistics keep the pointer).
  LatencyTimer(DiskLatencyStats& stats, const std::string& file_name, int32_t handle,
               const char* operation);
  // Call just after the operation: records its latency and makes the immediate report.
  ~LatencyTimer();

  LatencyTimer(const LatencyTimer&) = delete;
  LatencyTimer& operator=(const LatencyTimer&) = delete;

 private:
  DiskLatencyStats& stats_;
  const std::string& file_name_;
  const int32_t handle_;
  VThread::Time start_;
  const char* const operation_;
};

}  // namespace VIO
