// SRMSink: the "srm" channel as a Sink, for dumping packet headers as text.
//
// The receivers write each accepted packet's header through it when it is enabled
// (by the same monitor setting as the "srm" channel). One per process, created on
// first use.
//
// Thread safety: enabled() from any thread; writers hold lock() around a whole line.
#pragma once

#include "vornhalt/util/monitor_sink.h"

namespace VIO {

class SRMSink final : public VUtil::MonitorSink {
 public:
  SRMSink();

  static SRMSink& instance();
};

}  // namespace VIO
