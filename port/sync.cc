#include "vornhalt/port/sync.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace port {
namespace {

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The futex syscall takes the address of a plain 32-bit integer; std::atomic<uint32_t>
// has that layout on every platform we build for.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
static_assert(std::atomic<uint32_t>::is_always_lock_free);

uint32_t* futex_address(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

}  // namespace

uint32_t current_thread_id() {
  thread_local uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
  return id;
}

void yield() { sched_yield(); }

bool futex_wait(std::atomic<uint32_t>& word, uint32_t expected, int64_t timeout_ns) {
  timespec ts;
  timespec* tp = nullptr;
  if (timeout_ns >= 0) {
    ts.tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
    ts.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
    tp = &ts;
  }
  long r = syscall(SYS_futex, futex_address(word), FUTEX_WAIT_PRIVATE, expected, tp, nullptr, 0);
  return !(r == -1 && errno == ETIMEDOUT);
}

void futex_wake(std::atomic<uint32_t>& word, int count) {
  syscall(SYS_futex, futex_address(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void Lock::lock_slow() {
  waiting_.fetch_add(1, std::memory_order_relaxed);
  while (word_.exchange(2, std::memory_order_acquire) != 0) futex_wait(word_, 2, -1);
  waiting_.fetch_sub(1, std::memory_order_relaxed);
}

void Event::set() {
  word_.store(1, std::memory_order_release);
  futex_wake(word_, 1);
}

bool Event::wait(int64_t timeout_ns) {
  int64_t deadline = 0;
  if (timeout_ns >= 0) {
    const int64_t start = monotonic_ns();
    // A limit beyond the range of the clock is no limit in practice.
    deadline = timeout_ns > INT64_MAX - start ? INT64_MAX : start + timeout_ns;
  }
  for (;;) {
    uint32_t c = 1;
    if (word_.compare_exchange_strong(c, 0, std::memory_order_acquire)) return true;
    int64_t remaining = -1;
    if (timeout_ns >= 0) {
      remaining = deadline - monotonic_ns();
      if (remaining <= 0) return false;
    }
    // A wake-up, a spurious return or an interruption all lead back to the test above;
    // only the kernel's time-out ends the wait, and even then a set that raced with it
    // is taken rather than lost.
    if (!futex_wait(word_, 0, remaining)) {
      c = 1;
      return word_.compare_exchange_strong(c, 0, std::memory_order_acquire);
    }
  }
}

void RecursiveLock::lock() {
  const uint32_t me = current_thread_id();
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++depth_;
    return;
  }
  lock_.lock();
  owner_.store(me, std::memory_order_relaxed);
  depth_ = 1;
}

void RecursiveLock::unlock() {
  if (--depth_ > 0) return;
  owner_.store(0, std::memory_order_relaxed);
  lock_.unlock();
}

}  // namespace port
