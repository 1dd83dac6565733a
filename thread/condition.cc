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
  mutex_.unlock();
  event_.wait();
  leave();
}

bool Condition::wait_until(const Time& deadline) NO_THREAD_SAFETY_ANALYSIS {
  const ConditionTestHooks& h = *hooks.load(std::memory_order_acquire);
  const Time slice_length = h.slice != 0 ? h.slice : kDay;
  const uint64_t long_wait = static_cast<uint64_t>(h.long_wait != 0 ? h.long_wait : kLongWait);
  ++waiters_;
  mutex_.unlock();
  bool woken = false;
  for (;;) {
    const uint64_t t = static_cast<uint64_t>(now());
    const uint64_t end = static_cast<uint64_t>(deadline);
    if (t >= end) break;
    const uint64_t remaining = end - t;
    // Waited to the nanosecond: a remainder truncated to whole milliseconds would leave
    // the thread spinning on the clock for the last fraction.
    const Time slice = remaining >= long_wait ? slice_length : static_cast<Time>(remaining);
    if (h.on_slice) h.on_slice(slice);
    if (event_.wait(slice)) {
      woken = true;
      break;
    }
  }
  leave();
  return woken;
}

void Condition::leave() NO_THREAD_SAFETY_ANALYSIS {
  mutex_.lock();
  // The last waiter to leave clears a set that nobody took (one that raced with a
  // time-out), so that it cannot wake a thread that starts waiting later.
  if (--waiters_ == 0) event_.reset();
}

void Condition::signal() {
  if (waiters_ > 0) event_.set();
}

}  // namespace VThread
