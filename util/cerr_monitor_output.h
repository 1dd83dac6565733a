// The output that writes every monitor line to standard error.
//
// One per process, created with the first channel. Each line is printed as the channel
// name, ": ", the line and a newline, and standard error is flushed after every line.
// Creating it applies the start-up monitor setting: the "platform_monitor" parameter
// from the local sources, or VMONITOR when the parameter is empty.
//
// Thread safety: write_line serialises on the output's own mutex.
#pragma once

#include <string>
#include <string_view>

#include "vornhalt/thread/mutex.h"
#include "vornhalt/util/monitor_output.h"

namespace VUtil {

class CerrMonitorOutput final : public MonitorOutput {
 public:
  // The process-wide output, created on first call.
  static CerrMonitorOutput& instance();

  void write_line(std::string_view channel, std::string_view line) override;

 private:
  CerrMonitorOutput() : MonitorOutput(Unattached{}) {}

  VThread::Mutex mutex_;
  std::string text_ GUARDED_BY(mutex_);  // reused so that a line costs no allocation
};

}  // namespace VUtil
