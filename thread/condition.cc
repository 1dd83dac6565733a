#include "vornhalt/thread/condition.h"

#include <atomic>

namespace VThread {
namespace {

constexpr Time kDay = 86'400'000'000'000;
// A remainder of this much or more is waited for a day at a time.
constexpr Time kLongWait = 86'401'000'000'000;

constexpr ConditionTestHooks kDefaultHooks{};
std::atomic<const ConditionTestHooks*> hooks{&kDefaultHooks};

}  // namespace

void TEST_set_condition_hooks(const ConditionTestHooks* h) {
  hooks.store(h ? h : &kDefaultHooks, std::memory_order_release);
}

// The waits release and retake the caller's mutex, which the analysis cannot follow.
void Condition::wait() NO_THREAD_SAFETY_ANALYSIS {
  ++waiters_;
  ++started_;
  const uint64_t seen = wakeups_;
  for (;;) {
    const uint32_t word = word_.load(std::memory_order_acquire);
    mutex_.unlock();
    sleep(word, nullptr);
    mutex_.lock();
    if (wakeups_ > seen && taken_ < wakeups_) break;
  }
  ++taken_;
  --waiters_;
}

bool Condition::wait_until(const Time& deadline) NO_THREAD_SAFETY_ANALYSIS {
  ++waiters_;
  ++started_;
  const uint64_t seen = wakeups_;
  bool woken = false;
  for (;;) {
    const uint32_t word = word_.load(std::memory_order_acquire);
    mutex_.unlock();
    const bool in_time = sleep(word, &deadline);
    mutex_.lock();
    if (wakeups_ > seen && taken_ < wakeups_) {
      woken = true;
      break;
    }
    if (!in_time) {
      // Gives up its place: the wake-up count keeps matching the waits begun.
      ++wakeups_;
      break;
    }
  }
  ++taken_;
  --waiters_;
  return woken;
}

bool Condition::sleep(uint32_t word, const Time* deadline) {
  if (deadline == nullptr) {
    port::futex_wait(word_, word, -1);
    return true;
  }
  const ConditionTestHooks& h = *hooks.load(std::memory_order_acquire);
  const Time slice_length = h.slice != 0 ? h.slice : kDay;
  const uint64_t long_wait = static_cast<uint64_t>(h.long_wait != 0 ? h.long_wait : kLongWait);
  for (;;) {
    const uint64_t t = static_cast<uint64_t>(now());
    const uint64_t end = static_cast<uint64_t>(*deadline);
    if (t >= end) return false;
    const uint64_t remaining = end - t;
    // Waited to the nanosecond: a remainder truncated to whole milliseconds would leave
    // the thread spinning on the clock for the last fraction.
    const Time slice = remaining >= long_wait ? slice_length : static_cast<Time>(remaining);
    if (h.on_slice) h.on_slice(slice);
    if (port::futex_wait(word_, word, slice)) return true;
  }
}

void Condition::signal() {
  if (started_ == wakeups_) return;  // every waiter already has its wake-up
  ++wakeups_;
  word_.fetch_add(1, std::memory_order_release);
  // Every sleeper wakes and checks its ticket: waking one could pick a thread that
  // started waiting after this signal, which would go back to sleep while the one the
  // signal is for sleeps on.
  port::futex_wake(word_, INT32_MAX);
}

}  // namespace VThread
