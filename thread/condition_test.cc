#include "thread/condition.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace VThread {
namespace {

constexpr Time kMs = 1'000'000;

// Blocks until pred() holds (checked under m), or fails after two seconds.
template <class Pred>
void await(Mutex& m, Pred pred) {
  const Time end = now() + 2000 * kMs;
  for (;;) {
    {
      ScopedLock l(m);
      if (pred()) return;
    }
    ASSERT_LT(now(), end) << "condition not reached";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(Condition, DeadlineAlreadyPastReturnsFalseAtOnce) {
  Mutex m;
  Condition c(m);
  for (Time deadline : {Time{0}, now() - 1000 * kMs, now()}) {
    ScopedLock l(m);
    const Time start = now();
    EXPECT_FALSE(c.wait_until(deadline));
    EXPECT_LT(now() - start, 100 * kMs);
    EXPECT_EQ(m.count(), 0);  // held again
    EXPECT_EQ(c.waiters(), 0);
  }
}

TEST(Condition, SignalWithoutWaiterIsLost) {
  Mutex m;
  Condition c(m);
  ScopedLock l(m);
  c.signal();
  c.signal();
  const Time start = now();
  EXPECT_FALSE(c.wait_until(now() + 50 * kMs));
  EXPECT_GE(now() - start, 50 * kMs);
}

TEST(Condition, EachSignalWakesOneWaiter) {
  Mutex m;
  Condition c(m);
  int woken = 0;  // guarded by m
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      ScopedLock l(m);
      c.wait();
      ++woken;
    });
  }
  await(m, [&] { return c.waiters() == 2; });
  {
    ScopedLock l(m);
    c.signal();
  }
  await(m, [&] { return woken == 1; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    ScopedLock l(m);
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(c.waiters(), 1);
    c.signal();
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(c.waiters(), 0);
}

TEST(Condition, WaitUntilReturnsTrueWhenSignalled) {
  Mutex m;
  Condition c(m);
  bool result = false;
  std::thread waiter([&] {
    ScopedLock l(m);
    result = c.wait_until(now() + 5000 * kMs);
  });
  await(m, [&] { return c.waiters() == 1; });
  const Time start = now();
  {
    ScopedLock l(m);
    c.signal();
  }
  waiter.join();
  EXPECT_TRUE(result);
  EXPECT_LT(now() - start, 2000 * kMs);
}

// Long waits, scaled down: slices of 20 ms for remainders of 30 ms or more stand for
// slices of a day for remainders of a day and a second.
class ConditionSlicing : public ::testing::Test {
 protected:
  static inline std::vector<Time> slices;  // written by the one waiting thread
  static void record(Time limit) { slices.push_back(limit); }

  void SetUp() override {
    slices.clear();
    TEST_set_condition_hooks(&hooks_);
  }
  void TearDown() override { TEST_set_condition_hooks(nullptr); }

  ConditionTestHooks hooks_{.slice = 20 * kMs, .long_wait = 30 * kMs, .on_slice = &record};
  Mutex m_;
  Condition c_{m_};
};

TEST_F(ConditionSlicing, TimesOutOnlyAfterTheDeadline) {
  ScopedLock l(m_);
  const Time deadline = now() + 100 * kMs;
  EXPECT_FALSE(c_.wait_until(deadline));
  EXPECT_GE(now(), deadline);
  // 100 ms: slices of 20 ms while 30 ms or more remain, then the rest in one wait.
  ASSERT_GE(slices.size(), 4u);
  for (size_t i = 0; i + 1 < slices.size(); ++i) {
    if (i < 3) EXPECT_EQ(slices[i], 20 * kMs) << i;
    EXPECT_LE(slices[i], 30 * kMs) << i;
  }
  EXPECT_LT(slices.back(), 30 * kMs);
}

TEST_F(ConditionSlicing, SignalEndsASlicedWait) {
  bool result = false;
  std::thread waiter([&] {
    ScopedLock l(m_);
    result = c_.wait_until(now() + 10000 * kMs);
  });
  await(m_, [&] { return c_.waiters() == 1; });
  std::this_thread::sleep_for(std::chrono::milliseconds(70));  // a few slices in
  {
    ScopedLock l(m_);
    c_.signal();
  }
  waiter.join();
  EXPECT_TRUE(result);
  EXPECT_GE(slices.size(), 2u);
}

}  // namespace
}  // namespace VThread
