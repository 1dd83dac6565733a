#include "vornhalt/thread/executable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

// These tests take and release locks in ways the compile-time lock analysis cannot
// follow (recursion, release on another thread, holds handed in by the framework).
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace VThread {
namespace {

constexpr Time kMs = 1'000'000;

// A pool whose execute() blocks: on its own condition until wake() signals it, or, when
// it ignores wakes, in a sleep of its own length with the mutex released.
class Blocking final : public Executable {
 public:
  Blocking(int workers, bool answers_wake, Time block)
      : answers_wake_(answers_wake), block_(block) {
    start_threads(workers);
  }
  ~Blocking() override { stop(); }

  std::atomic<int> started{0};    // execute() calls begun
  std::atomic<int> finished{0};   // execute() calls returned
  std::atomic<int> signalled{0};  // calls that a signal ended
  std::atomic<int> wakes{0};

 protected:
  void execute() override {
    started.fetch_add(1);
    if (answers_wake_) {
      if (blocked_.wait_until(mutex(), now() + block_)) signalled.fetch_add(1);  // releases mutex()
    } else {
      ScopedUnlock u(mutex());
      sleep(block_);
    }
    finished.fetch_add(1);
  }
  void wake() override {
    wakes.fetch_add(1);
    // One signal wakes at most one worker; stop() calls wake() again as each one leaves.
    if (answers_wake_) blocked_.signal(mutex());
  }

 private:
  const bool answers_wake_;
  const Time block_;
  Condition blocked_{mutex()};
};

void await_started(Blocking& b, int n) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (b.started.load() < n && std::chrono::steady_clock::now() < end) sleep(kMs);
  ASSERT_GE(b.started.load(), n);
}

TEST(Executable, StopWithoutWorkersReturnsAtOnce) {
  Blocking b(0, true, 10000 * kMs);
  b.stop();
  b.stop();
  EXPECT_EQ(b.wakes.load(), 0);  // nothing to wait for
  EXPECT_EQ(b.started.load(), 0);
}

TEST(Executable, StopEndsWorkersBlockedInExecute) {
  struct Case {
    int workers;
    bool answers_wake;
    Time block;
  };
  const Case cases[] = {
      // Only wake() can end these calls in time: they block for two minutes otherwise.
      {1, true, 120'000 * kMs},
      {3, true, 120'000 * kMs},
      // These ignore wake(): stop() waits until the call ends by itself.
      {1, false, 100 * kMs},
      {2, false, 100 * kMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, wake " << c.answers_wake);
    Blocking b(c.workers, c.answers_wake, c.block);
    await_started(b, c.workers);
    b.stop();
    EXPECT_GE(b.wakes.load(), 1);
    // Every call that began has returned: stop() waited for it.
    EXPECT_EQ(b.finished.load(), b.started.load());
    if (c.answers_wake) {
      EXPECT_EQ(b.signalled.load(), c.workers);
    }
  }
}

}  // namespace
}  // namespace VThread
