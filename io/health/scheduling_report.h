// The thread scheduling report: what happens to the figures of a five-minute window of
// late wake-ups (thread/scheduling_stats.h) once they are bad enough to report.
//
// Unless scheduler_warnings is 0, writes on the "warning" channel
//   slow thread scheduling in last <W>s; <E> events; mean <M>ms; max <X>ms at <local time>
// and sends a health event with, in this order: text "host" (this machine's address),
// count "thread_scheduling_events", double "thread_scheduling_mean", the time of the
// largest lateness, and double "thread_scheduling_max".
//
// It has the form of VThread::SchedulingReporter; the configuration layer installs it
// as VThread::scheduling_reporter once the global configuration is known.
//
// Thread safety: called on the thread whose sleep closed the window, with the
// statistics' lock held; may be called from any thread.
#pragma once

#include <cstdint>

#include "vornhalt/thread/time.h"

namespace VIO {

// max_at may be null (the time of the largest lateness is then reported as 0).
void scheduling_report(int32_t window_seconds, uint32_t events, uint32_t mean_ms, uint32_t max_ms,
                       const VThread::Time* max_at);

}  // namespace VIO
