// How late sleeping threads wake up.
//
// sleep() records here every wake-up that came more than 30 ms late. The statistics
// cover a window of about five minutes: at the first recorded wake-up at least 301 s
// after the window began, the window's figures go to the installed scheduling_reporter
// (see time.h) if they are bad enough (mean above 180 ms or largest above 360 ms), and
// the window starts over, reported or not.
//
// One process-wide instance, created at the first late wake-up; its window starts then.
//
// Thread safety: every operation may be called from any thread; the figures are guarded
// by the object's own mutex, which is held while the reporter runs.
#pragma once

#include <cstdint>

#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/time.h"

namespace VThread {

class SchedulingStats {
 public:
  // The process-wide instance, created on first use with its window starting at now().
  static SchedulingStats& instance();

  explicit SchedulingStats(Time window_start);
  SchedulingStats(const SchedulingStats&) = delete;
  SchedulingStats& operator=(const SchedulingStats&) = delete;

  // Records a wake-up lateness_ms late that ended at `after`, then ends the window if it
  // has run for 301 s or more.
  void record(uint32_t lateness_ms, Time after);

  struct Figures {
    uint32_t total_ms;
    uint32_t events;
    uint32_t max_ms;
    Time max_at;
    Time window_start;
  };
  Figures figures();

  // Test seam: clears the figures and starts the window at window_start.
  void TEST_reset(Time window_start);

 private:
  Mutex mutex_;
  uint32_t total_ms_ = 0;  // sum of lateness in the window
  uint32_t events_ = 0;    // late wake-ups in the window
  uint32_t max_ms_ = 0;
  Time max_at_ = 0;  // when the largest lateness ended
  Time window_start_;
};

}  // namespace VThread
