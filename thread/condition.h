// A condition bound to a Mutex.
//
// signal() wakes one thread that is waiting at that moment, the one that has waited
// longest; a signal with no waiter is lost (a thread that starts waiting afterwards
// blocks). Callers still re-test their own predicate in a loop, since another thread may
// have changed it again before the woken one runs (below).
//
// Thread safety: wait(), wait_until(), signal() and waiters() require the bound mutex
// held by the caller, who names it as their argument so that the compiler's
// thread-safety analysis checks the call (it cannot see through the binding); a mutex
// other than the bound one ends the process through fatal_exit(). The queue of waiters
// is guarded by the bound mutex. The Condition must outlive its waiters.
//
//   ScopedLock l(mutex);
//   while (!ready) cond.wait(mutex);
#pragma once

#include <atomic>
#include <cstdint>

#include "vornhalt/port/sync.h"
#include "vornhalt/port/thread_annotations.h"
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
  void wait(Mutex& held) REQUIRES(held);

  // As wait(), but gives up at the absolute time deadline. Returns true when woken by a
  // signal, false when the deadline passed. A deadline already past on entry returns
  // false at once, after unlocking and relocking the mutex. Long waits are split into
  // slices of one day; times compare as unsigned values.
  bool wait_until(Mutex& held, const Time& deadline) REQUIRES(held);

  // Wakes at most one thread waiting now; does nothing when none waits.
  void signal(Mutex& held) REQUIRES(held);

  // Threads inside wait()/wait_until().
  int32_t waiters(const Mutex& held) const REQUIRES(held);

 private:
  // One thread in wait()/wait_until(), on its own stack, queued in the order the waits
  // began. signal() takes the first one out of the queue and sets its word, so a wake-up
  // always goes to a thread that was waiting, and one that gives up at its deadline
  // takes itself out and leaves nothing behind that a later waiter could take.
  struct Waiter {
    std::atomic<uint32_t> woken{0};
    Waiter* next = nullptr;
    Waiter* prev = nullptr;
  };

  // Ends the process unless held is the bound mutex; from here on the analysis knows
  // the bound mutex held.
  void check_bound(const Mutex& held) const ASSERT_CAPABILITY(mutex_);
  void enqueue(Waiter& w) REQUIRES(mutex_);
  void dequeue(Waiter& w) REQUIRES(mutex_);

  // Waits (mutex released) until w is woken or the deadline passes (null: none).
  // Returns false only when the deadline passed.
  static bool sleep(Waiter& w, const Time* deadline);

  Mutex& mutex_;
  Waiter* head_ GUARDED_BY(mutex_) = nullptr;  // the queue
  Waiter* tail_ GUARDED_BY(mutex_) = nullptr;
  int32_t waiters_ GUARDED_BY(mutex_) = 0;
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
