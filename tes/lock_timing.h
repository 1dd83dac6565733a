// Lock timing of database readers and writers.
//
// When enabled, every ReadGuard and Writer notes how long it waited for the database's
// lock and how long it held it, and reports either on the "lock" channel when it
// exceeds the threshold:
//   Database 0x... read locking for <activity> blocked for <duration>
//   Database 0x... read locked for <activity> duration <duration>
// (" write locking for " / " write locked for " for writers). The activity is the
// locking thread's activity name, or "unknown activity". Disabled, a guard only locks.
//
// Thread safety: the settings may be changed from any thread; guards read them without
// further synchronisation, so a change reaches other threads' next guards.
#pragma once

#include <string>

#include "vornhalt/thread/time.h"

namespace VTES {

// Both settings at once: enabled (default false) and the threshold in seconds
// (default 0: report every lock).
void set_lock_timing(bool enabled, double threshold_seconds);
bool lock_timing_enabled();
double lock_timing_threshold();

namespace internal {

// One timed hold of a database lock.
class LockTiming {
 public:
  // Call just before taking the lock.
  void start() {
    timed_ = lock_timing_enabled();
    if (timed_) locked_at_ = VThread::now();
  }
  // Call once the lock is held: with timing enabled, reports a long wait. kind is
  // "read" or "write".
  void acquired(const void* database, const char* kind) {
    if (!timed_) return;
    const VThread::Time start = locked_at_;
    locked_at_ = VThread::now();
    note_acquired(database, kind, locked_at_ - start);
  }

  // Call after releasing the lock: reports a long hold.
  void released(const void* database, const char* kind) const;

 private:
  void note_acquired(const void* database, const char* kind, VThread::Time waited);

  bool timed_ = false;
  VThread::Time locked_at_ = 0;
  std::string activity_;
};

}  // namespace internal
}  // namespace VTES
