// A condition bound to a Mutex.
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

#include <atomic>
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
  // Waits (mutex released) until the word moves on from word or the deadline passes
  // (deadline < 0: none). Returns false only when the deadline passed.
  bool sleep(uint32_t word, const Time* deadline);

  Mutex& mutex_;
  // Bumped by every signal that wakes; waiters sleep on it and re-check their tickets.
  std::atomic<uint32_t> word_{0};
  // Tickets, guarded by mutex_. A wait that starts sees wakeups_; only a wake-up handed
  // out after that (wakeups_ above what it saw, and not yet taken) ends it, so a thread
  // that starts waiting after a signal cannot take it from the threads it was for.
  uint64_t started_ = 0;  // waits begun
  uint64_t wakeups_ = 0;  // wake-ups handed out, plus one for each wait that timed out
  uint64_t taken_ = 0;    // wake-ups taken, plus one for each wait that timed out
  int32_t waiters_ = 0;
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
