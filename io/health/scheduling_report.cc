/*
 * Turns the figures of one window into a warning line and a health event. The scheduler_warnings
 * parameter switches off both together; beyond that they are independent, so the event is built
 * even when the warning line is not written.
 */
#include "vornhalt/io/health/scheduling_report.h"

#include <string>

#include "vornhalt/config/parameters.h"
#include "vornhalt/io/health/health_event.h"
#include "vornhalt/util/monitor.h"

namespace VIO {
void scheduling_report(int32_t window_seconds, uint32_t events, uint32_t mean_ms, uint32_t max_ms,
                       const VThread::Time* max_at) {
  if (!VConfig::params::scheduler_warnings.get_local()) return;
  // Resolved once, so the line and the event's time field give the same instant.
  const VThread::Time at = max_at != nullptr ? *max_at : 0;
  VUtil::Monitor& warning = VUtil::channels::warning();
  if (VUtil::MonitorLine line{warning}) {
    line << "slow thread scheduling in last " << window_seconds << "s; " << events
         << " events; mean " << mean_ms << "ms; max " << max_ms << "ms at "
         << VThread::format_local(at);
  }
  // The time field has no key, so its place just before the maximum is what ties it to that value.
  HealthEvent()
      .add_text("host", health_host_text())
      .add_count("thread_scheduling_events", events)
      .add_double("thread_scheduling_mean", mean_ms)
      .add_time(at)
      .add_double("thread_scheduling_max", max_ms)
      .send();
}

}  // namespace VIO
