// Blocking primitives of the platform layer, built on the Linux futex.
//
// Each primitive is a 32-bit atomic word plus a kernel wait on that word; the
// uncontended paths are a single atomic operation and never enter the kernel. All
// have constexpr constructors, so they can be constant-initialised globals that exist
// before any code runs (the singleton lock relies on that).
//
// BinarySemaphore: a semaphore with maximum count 1 and initial count 0. release()
//   on a semaphore whose count is already 1 leaves it at 1.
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

class BinarySemaphore {
 public:
  constexpr BinarySemaphore() = default;
  BinarySemaphore(const BinarySemaphore&) = delete;
  BinarySemaphore& operator=(const BinarySemaphore&) = delete;

  // Waits until the count is 1, then takes it back to 0.
  void acquire();
  // Sets the count to 1 and wakes one waiter.
  void release();

 private:
  // 0: count 0, nobody sleeps; 1: count 1; 2: count 0 and a thread may sleep in the kernel.
  std::atomic<uint32_t> word_{0};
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

class RecursiveLock {
 public:
  constexpr RecursiveLock() = default;
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void lock();
  // REQUIRES: the calling thread holds the lock.
  void unlock();

 private:
  void lock_slow();

  // 0 free, 1 held, 2 held and a thread may sleep in the kernel.
  std::atomic<uint32_t> state_{0};
  // Holder's thread id, 0 when free. Read without the lock only to compare with the
  // caller's own id, which only the caller can have stored.
  std::atomic<uint32_t> owner_{0};
  uint32_t depth_ = 0;  // guarded by the lock itself
};

}  // namespace port
