// A condition bound to a Mutex, with the semantics of an auto-reset event.
//
// signal() wakes at most one thread that is waiting at that moment; a signal with no
// waiter is lost (a thread that starts waiting afterwards blocks). Wake-ups may be
// spurious, and two signals that arrive before a waiter runs may wake only one thread,
// so every caller re-tests its own predicate in a loop:
//
//   ScopedLock l(mutex);
//   while (!ready) cond.wait();
//
// Thread safety: wait(), wait_until() and signal() REQUIRE the bound mutex held by the
// caller; the waiter count is protected by it. The Condition must outlive its waiters.
#pragma once

#include <cstdint>

#include "vornhalt/port/sync.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/time.h"

namespace VThread {

class Condition {
 public:
  // m must outlive the Condition.
  explicit Condition(Mutex& m) : mutex_(m) {}
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // Unlocks the mutex, waits for a signal without time limit, locks the mutex again.
  void wait();

  // As wait(), but gives up at the absolute time deadline. Returns true when woken by a
  // signal, false when the deadline passed. A deadline already past on entry returns
  // false at once, after unlocking and relocking the mutex. Long waits are split into
  // slices of one day; times compare as unsigned values.
  bool wait_until(const Time& deadline);

  // Wakes at most one thread waiting now; does nothing when none waits.
  void signal();

  // Threads inside wait()/wait_until(). REQUIRES: the mutex held.
  int32_t waiters() const { return waiters_; }

 private:
  void leave();

  Mutex& mutex_;
  port::Event event_;
  int32_t waiters_ = 0;  // guarded by mutex_
};

// Test-only: how wait_until() slices a long wait. A remainder of at least long_wait is
// waited for one slice at a time (0: the defaults, slices of one day for remainders of a
// day and a second or more); on_slice, when set, sees every time limit handed to the
// underlying wait, on the waiting thread. Pass nullptr to restore the defaults. The
// hooks object must outlive every wait that may use it.
struct ConditionTestHooks {
  Time slice = 0;
  Time long_wait = 0;
  void (*on_slice)(Time limit) = nullptr;
};
void TEST_set_condition_hooks(const ConditionTestHooks* hooks);

}  // namespace VThread
