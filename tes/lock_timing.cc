/*
 * Keeps the process-wide lock timing settings in two atomics and writes the "lock" channel lines
 * for waits and holds longer than the threshold. A guard calls start, acquired and released in
 * that order.
 */
#include "vornhalt/tes/lock_timing.h"

#include <atomic>

#include "vornhalt/thread/thread.h"
#include "vornhalt/util/monitor.h"

namespace VTES {
namespace {

std::atomic<bool> timing_enabled{false};
std::atomic<double> timing_threshold{0.0};

}  // namespace

// The two stores are relaxed and separate, so another thread may briefly see one new setting with
// the other old one.
void set_lock_timing(bool enabled, double threshold_seconds) {
  timing_threshold.store(threshold_seconds, std::memory_order_relaxed);
  timing_enabled.store(enabled, std::memory_order_relaxed);
}

bool lock_timing_enabled() { return timing_enabled.load(std::memory_order_relaxed); }
double lock_timing_threshold() { return timing_threshold.load(std::memory_order_relaxed); }

namespace internal {

void LockTiming::note_acquired(const void* database, const char* kind, VThread::Time waited) {
  const char* activity = VThread::Thread::current().activity();
  // Kept as a string because released names the same activity when the hold ends.
  activity_ = activity != nullptr ? activity : "unknown activity";
  if (waited <= VThread::from_seconds(lock_timing_threshold())) return;
  if (VUtil::MonitorLine line{VUtil::channels::lock()}) {
    line << "Database " << database << " " << kind << " locking for " << activity_
         << " blocked for " << VThread::format_duration(waited);
  }
}

void LockTiming::released(const void* database, const char* kind) const {
  // timed_ was fixed in start, so enabling timing during a hold cannot report from an unset
  // locked_at_.
  if (!timed_) return;
  VThread::Time held = VThread::now() - locked_at_;
  if (VThread::to_seconds(held) <= lock_timing_threshold()) return;
  if (VUtil::MonitorLine line{VUtil::channels::lock()}) {
    line << "Database " << database << " " << kind << " locked for " << activity_ << " duration "
         << VThread::format_duration(held);
  }
}

}  // namespace internal
}  // namespace VTES
