// One whole line on the "srm" channel, from its pieces, only when the channel is on.
//
// The receivers of a process share the channel; the line writer keeps each line in one
// piece. Nothing is formatted while the channel is off (the
// arguments themselves are still evaluated, so pass values that are cheap to make).
//
// Thread safety: any thread.
#pragma once

#include "vornhalt/util/monitor.h"

namespace VIO {

template <class... Args>
void srm_trace(const Args&... args) {
  if (VUtil::MonitorLine line{VUtil::channels::srm()}) (line << ... << args);
}

}  // namespace VIO
