// One whole line on the "srm" channel, from its pieces, only when the channel is on.
//
// The receivers of a process share the channel; holding its lock across the pieces
// keeps each line in one piece. Nothing is formatted while the channel is off (the
// arguments themselves are still evaluated, so pass values that are cheap to make).
//
// Thread safety: any thread.
#pragma once

#include "vornhalt/thread/mutex.h"
#include "vornhalt/util/monitor.h"

namespace VIO {

template <class... Args>
void srm_trace(const Args&... args) {
  VUtil::Monitor& m = VUtil::channels::srm();
  if (!m.enabled()) return;
  VThread::ScopedLock l(m.lock());
  (m << ... << args) << "\n";
}

}  // namespace VIO
