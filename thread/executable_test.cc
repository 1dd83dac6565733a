#include "thread/executable.h"

#include <gtest/gtest.h>

#include <atomic>

namespace VThread {
namespace {

constexpr Time kMs = 1'000'000;

// A pool whose execute() blocks: on its own condition until wake() signals it, or, when
// it ignores wakes, until a time-out.
class Blocking final : public Executable {
 public:
  Blocking(int workers, bool answers_wake, Time block)
      : answers_wake_(answers_wake), block_(block) {
    start_threads(workers);
  }
  ~Blocking() override { stop(); }

  std::atomic<int> started{0};   // execute() calls begun
  std::atomic<int> finished{0};  // execute() calls returned
  std::atomic<int> wakes{0};

 protected:
  void execute() override {
    started.fetch_add(1);
    if (answers_wake_) {
      blocked_.wait_until(now() + block_);  // releases mutex() while it waits
    } else {
      ScopedUnlock u(mutex());
      sleep(block_);
    }
    finished.fetch_add(1);
  }
  void wake() override {
    wakes.fetch_add(1);
    if (answers_wake_)
      for (int i = 0; i < 4; ++i) blocked_.signal();
  }

 private:
  const bool answers_wake_;
  const Time block_;
  Condition blocked_{mutex()};
};

void await_started(Blocking& b, int n) {
  for (int i = 0; i < 2000 && b.started.load() < n; ++i) sleep(kMs);
  ASSERT_GE(b.started.load(), n);
}

TEST(Executable, StopWithoutWorkersReturnsAtOnce) {
  Blocking b(0, true, 10000 * kMs);
  const Time start = now();
  b.stop();
  b.stop();
  EXPECT_LT(now() - start, 100 * kMs);
  EXPECT_EQ(b.started.load(), 0);
}

TEST(Executable, StopEndsWorkersBlockedInExecute) {
  struct Case {
    int workers;
    bool answers_wake;
    Time block;
    Time at_least;  // stop() cannot return sooner than this
    Time at_most;
  };
  const Case cases[] = {
      {1, true, 10000 * kMs, 0, 2000 * kMs},        // wake() ends the wait at once
      {3, true, 10000 * kMs, 0, 2000 * kMs},        //
      {1, false, 150 * kMs, 50 * kMs, 2000 * kMs},  // the call must end by itself
      {2, false, 150 * kMs, 50 * kMs, 2000 * kMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, wake " << c.answers_wake);
    Blocking b(c.workers, c.answers_wake, c.block);
    await_started(b, c.workers);
    const Time start = now();
    b.stop();
    const Time took = now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.at_most);
    EXPECT_GE(b.wakes.load(), 1);
    // Every call that began has returned: stop() waited for it.
    EXPECT_EQ(b.finished.load(), b.started.load());
  }
}

}  // namespace
}  // namespace VThread
