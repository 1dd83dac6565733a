// Blocking primitives of the platform layer, built on the Linux futex.
//
// Each primitive is a 32-bit atomic word plus a kernel wait on that word; the
// uncontended paths are a single atomic operation and never enter the kernel. All
// have constexpr constructors, so they can be constant-initialised globals that exist
// before any code runs (the singleton lock relies on that).
//
// Lock: a non-recursive mutual-exclusion lock that does not record its holder. Not
//   timed, not fair.
// Event: an auto-reset event, initially clear. set() wakes at most one waiter, and the
//   wake-up clears the event again; a set with no waiter stays set until the next
//   wait or reset().
// RecursiveLock: a mutual-exclusion lock that the holding thread may take again; it
//   must release it as many times. Not timed, not fair.
//
// Thread safety: every operation may be called from any thread. No object may be
// destroyed while a thread waits on it.
#pragma once

#include <atomic>
#include <cstdint>

#include "vornhalt/port/thread_annotations.h"

namespace port {

// The operating-system id of the calling thread (cached per thread after the first
// call, so it costs one thread-local read).
uint32_t current_thread_id();

// Gives up the rest of the calling thread's time slice.
void yield();

// Blocks while *word == expected, for at most timeout_ns (negative: no limit).
// Returns false only when the time limit passed; wake-ups may be spurious.
bool futex_wait(std::atomic<uint32_t>& word, uint32_t expected, int64_t timeout_ns);
// Wakes up to count threads blocked in futex_wait on word.
void futex_wake(std::atomic<uint32_t>& word, int count);

class CAPABILITY("mutex") Lock {
 public:
  constexpr Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void lock() ACQUIRE() {
    uint32_t free = 0;
    if (!word_.compare_exchange_strong(free, 1, std::memory_order_acquire)) [[unlikely]]
      lock_slow();
  }
  // Any thread may release the lock, not only the one that took it.
  void unlock() RELEASE() {
    if (word_.exchange(0, std::memory_order_release) == 2) [[unlikely]]
      futex_wake(word_, 1);
  }

  // For diagnostics; the values may change as soon as they are read.
  bool held() const { return word_.load(std::memory_order_relaxed) != 0; }
  // Threads inside lock() that found the lock held and have not got it yet.
  int32_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  void lock_slow();

  // 0 free, 1 held, 2 held and a thread may sleep in the kernel. Waiters take the lock
  // by storing 2, since they cannot know whether others still sleep; at worst that
  // costs one wake-up call with nobody to wake. An unlock frees the lock at once and
  // then wakes one sleeper, so a running thread may take it first: the lock stays busy
  // while the sleeper is being scheduled, instead of waiting for it.
  std::atomic<uint32_t> word_{0};
  std::atomic<int32_t> waiting_{0};  // changed only in the slow path
};

class Event {
 public:
  constexpr Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset() { word_.store(0, std::memory_order_relaxed); }

  // Waits until the event is set and clears it. timeout_ns < 0 waits without limit.
  // Returns true when the event was taken, false when the time limit passed.
  bool wait(int64_t timeout_ns = -1);

 private:
  std::atomic<uint32_t> word_{0};  // 1 while set
};

class CAPABILITY("mutex") RecursiveLock {
 public:
  constexpr RecursiveLock() = default;
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void lock() ACQUIRE();
  // REQUIRES: the calling thread holds the lock.
  void unlock() RELEASE();

 private:
  Lock lock_;
  // Holder's thread id, 0 when free. Read without the lock only to compare with the
  // caller's own id, which only the caller can have stored.
  std::atomic<uint32_t> owner_{0};
  uint32_t depth_ = 0;  // guarded by the lock itself
};

}  // namespace port
