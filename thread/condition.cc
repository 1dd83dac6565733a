#include "vornhalt/thread/condition.h"

#include <atomic>

#include "vornhalt/thread/fatal.h"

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

void Condition::check_bound(const Mutex& held) const {
  if (&held != &mutex_) fatal_exit();  // a wait or signal under the wrong lock
}

int32_t Condition::waiters(const Mutex& held) const {
  check_bound(held);
  return waiters_;
}

void Condition::enqueue(Waiter& w) {
  w.prev = tail_;
  w.next = nullptr;
  (tail_ != nullptr ? tail_->next : head_) = &w;
  tail_ = &w;
  ++waiters_;
}

void Condition::dequeue(Waiter& w) {
  (w.prev != nullptr ? w.prev->next : head_) = w.next;
  (w.next != nullptr ? w.next->prev : tail_) = w.prev;
  w.next = w.prev = nullptr;
  --waiters_;
}

// The waits release and retake the caller's mutex, which the analysis cannot follow.
void Condition::wait(Mutex& held) NO_THREAD_SAFETY_ANALYSIS {
  check_bound(held);
  Waiter w;
  enqueue(w);
  do {
    mutex_.unlock();
    sleep(w, nullptr);
    mutex_.lock();
  } while (w.woken.load(std::memory_order_relaxed) == 0);
}

bool Condition::wait_until(Mutex& held, const Time& deadline) NO_THREAD_SAFETY_ANALYSIS {
  check_bound(held);
  Waiter w;
  enqueue(w);
  for (;;) {
    mutex_.unlock();
    const bool in_time = sleep(w, &deadline);
    mutex_.lock();
    // A signal that came with the deadline still counts: it has left the queue.
    if (w.woken.load(std::memory_order_relaxed) != 0) return true;
    if (!in_time) {
      dequeue(w);
      return false;
    }
  }
}

bool Condition::sleep(Waiter& w, const Time* deadline) {
  if (deadline == nullptr) {
    port::futex_wait(w.woken, 0, -1);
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
    if (port::futex_wait(w.woken, 0, slice)) return true;
  }
}

void Condition::signal(Mutex& held) {
  check_bound(held);
  Waiter* w = head_;
  if (w == nullptr) return;  // nobody waits: the signal is lost
  dequeue(*w);
  // The waiter cannot leave before this thread releases the mutex, so w stays valid.
  w->woken.store(1, std::memory_order_release);
  port::futex_wake(w->woken, 1);
}

}  // namespace VThread
