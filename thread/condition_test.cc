#include "vornhalt/thread/condition.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "vornhalt/testing/fake_clock.h"

namespace VThread {
namespace {

constexpr Time kMs = 1'000'000;
constexpr Time kDay = 86'400'000 * kMs;

// Blocks until pred() holds (checked under m). Bounded generously on the machine's own
// clock, so that a loaded machine is not mistaken for a fault.
template <class Pred>
void await(Mutex& m, Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      ScopedLock l(m);
      if (pred()) return;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "condition not reached";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Blocks until the number of threads waiting on c (bound to m) satisfies pred.
template <class Pred>
void await_waiters(Mutex& m, Condition& c, Pred pred) {
  // await tests under m, which the analysis does not follow into the lambda.
  await(m, [&]() NO_THREAD_SAFETY_ANALYSIS { return pred(c.waiters(m)); });
}

TEST(Condition, SignalWithoutWaiterIsLost) {
  Mutex m;
  Condition c(m);
  ScopedLock l(m);
  c.signal(m);
  c.signal(m);
  const Time start = now();
  EXPECT_FALSE(c.wait_until(m, now() + 50 * kMs));
  EXPECT_GE(now() - start, 50 * kMs);
}

// Waiting or signalling under a lock other than the bound one would leave the queue
// unguarded: each operation ends the process instead.
TEST(ConditionDeathTest, AMutexOtherThanTheBoundOneEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<void (*)(Condition&, Mutex&)> calls = {
      [](Condition& c, Mutex& other) REQUIRES(other) { c.wait(other); },
      [](Condition& c, Mutex& other) REQUIRES(other) { c.wait_until(other, now() + kMs); },
      [](Condition& c, Mutex& other) REQUIRES(other) { c.signal(other); },
      [](Condition& c, Mutex& other) REQUIRES(other) { (void)c.waiters(other); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EXIT(
        {
          Mutex bound;
          Mutex other;
          Condition c(bound);
          ScopedLock l(other);
          calls[i](c, other);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "");
  }
}

TEST(Condition, EachSignalWakesOneWaiter) {
  Mutex m;
  Condition c(m);
  int woken = 0;  // guarded by m
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      ScopedLock l(m);
      c.wait(m);
      ++woken;
    });
  }
  await_waiters(m, c, [](int32_t n) { return n == 2; });
  {
    ScopedLock l(m);
    c.signal(m);
  }
  await(m, [&] { return woken == 1; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    ScopedLock l(m);
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(c.waiters(m), 1);
    c.signal(m);
  }
  for (auto& t : waiters) t.join();
  ScopedLock l(m);
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(c.waiters(m), 0);
}

TEST(Condition, WaitUntilReturnsTrueWhenSignalled) {
  Mutex m;
  Condition c(m);
  bool result = false;
  std::thread waiter([&] {
    ScopedLock l(m);
    // Far enough ahead that only the signal can end the wait.
    result = c.wait_until(m, now() + 120'000 * kMs);
  });
  await_waiters(m, c, [](int32_t n) { return n == 1; });
  {
    ScopedLock l(m);
    c.signal(m);
  }
  waiter.join();
  EXPECT_TRUE(result);
}

// The main thread signals and then waits on the same condition for the other thread's
// answer: its own signal must reach the thread that was blocked, not itself.
TEST(Condition, SignalGoesToAThreadBlockedBeforeIt) {
  Mutex m;
  Condition c(m);
  int round = 0;     // guarded by m: the main thread's request
  int answered = 0;  // guarded by m: the worker's answer
  constexpr int kRounds = 200;
  std::thread worker([&] {
    ScopedLock l(m);
    for (int seen = 0; seen < kRounds; ++seen) {
      while (round == seen) c.wait(m);
      answered = round;
      c.signal(m);
    }
  });
  bool missed = false;
  for (int r = 1; r <= kRounds && !missed; ++r) {
    await_waiters(m, c,
                  [](int32_t n) { return n > 0; });  // the worker is blocked before the signal
    ScopedLock l(m);
    round = r;
    c.signal(m);
    const Time end = now() + 5'000 * kMs;
    while (answered != r && now() < end) c.wait_until(m, end);
    EXPECT_EQ(answered, r) << "the worker missed the signal of round " << r;
    missed = answered != r;
  }
  if (missed) {
    // The worker sleeps on with its signal taken: let it run out so it can be joined.
    ScopedLock l(m);
    round = -1;
    c.signal(m);
  }
  worker.join();
}

TEST(Condition, SignalsGoToTheLongestWaitingThreadAndATimedOutWaitLeavesNothing) {
  Mutex m;
  Condition c(m);
  std::vector<char> woken;  // guarded by m
  auto waiter = [&](char name) {
    ScopedLock l(m);
    c.wait(m);
    woken.push_back(name);
  };
  std::thread x(waiter, 'x');
  await_waiters(m, c, [](int32_t n) { return n == 1; });
  {
    // A wait that gives up at its deadline while x waits on.
    ScopedLock l(m);
    EXPECT_FALSE(c.wait_until(m, now() + 2 * kMs));
    EXPECT_EQ(c.waiters(m), 1);
  }
  std::thread z(waiter, 'z');
  await_waiters(m, c, [](int32_t n) { return n == 2; });
  {
    ScopedLock l(m);
    c.signal(m);
    EXPECT_EQ(c.waiters(m), 1);
  }
  await(m, [&] { return woken.size() == 1; });
  {
    ScopedLock l(m);
    EXPECT_EQ(woken, std::vector<char>{'x'});
    c.signal(m);
  }
  x.join();
  z.join();
  EXPECT_EQ(woken, (std::vector<char>{'x', 'z'}));
}

// wait_until() against a clock that stands still unless the test moves it, watching the
// time limit of every underlying wait.
class ConditionSlicing : public ::testing::Test {
 protected:
  // Written by the one waiting thread; read by the test once it has joined it.
  static inline std::vector<Time> slices;
  static inline std::atomic<int> slice_count{0};
  static inline FakeClock* clock = nullptr;
  static inline bool slices_move_the_clock = false;

  static void on_slice(Time limit) {
    slices.push_back(limit);
    if (slices_move_the_clock) clock->advance(limit);
    slice_count.fetch_add(1);
  }

  void SetUp() override {
    slices.clear();
    slice_count = 0;
    clock = &fake_;
    slices_move_the_clock = false;
    TEST_set_clock_source(&fake_);
  }
  void TearDown() override {
    TEST_set_condition_hooks(nullptr);
    TEST_set_clock_source(nullptr);
  }

  // Starts a wait on another thread, lets it run until it has begun `slices_before`
  // waits, then signals it. Returns what wait_until() returned.
  bool signal_after(Time ahead, int slices_before) {
    bool result = false;
    std::thread waiter([&] {
      ScopedLock l(m_);
      result = c_.wait_until(m_, now() + ahead);
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (slice_count.load() < slices_before && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(slice_count.load(), slices_before);
    {
      ScopedLock l(m_);
      c_.signal(m_);
    }
    waiter.join();
    return result;
  }

  FakeClock fake_;
  Mutex m_;
  Condition c_{m_};
};

TEST_F(ConditionSlicing, DeadlineAlreadyPastReturnsFalseWithoutWaiting) {
  const ConditionTestHooks hooks{.on_slice = &on_slice};
  TEST_set_condition_hooks(&hooks);
  for (Time deadline : {Time{0}, now() - 1000 * kMs, now()}) {
    ScopedLock l(m_);
    EXPECT_FALSE(c_.wait_until(m_, deadline));
    EXPECT_EQ(m_.count(), 0);  // held again
    EXPECT_EQ(c_.waiters(m_), 0);
  }
  EXPECT_TRUE(slices.empty());
}

TEST_F(ConditionSlicing, LongWaitsAreSlicedByTheDay) {
  const ConditionTestHooks hooks{.on_slice = &on_slice};
  TEST_set_condition_hooks(&hooks);
  const struct {
    Time ahead;
    Time first_slice;
  } cases[] = {
      {2 * kDay, kDay},
      {kDay + 1000 * kMs, kDay},
      {kDay + 1000 * kMs - 1, kDay + 1000 * kMs - 1},  // waited in one piece
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ahead);
    slices.clear();
    slice_count = 0;
    EXPECT_TRUE(signal_after(c.ahead, 1));
    ASSERT_FALSE(slices.empty());
    EXPECT_EQ(slices[0], c.first_slice);
  }
}

// Long waits, scaled down: slices of 2 ms for remainders of 3 ms or more stand for slices
// of a day for remainders of a day and a second.
TEST_F(ConditionSlicing, TimesOutOnlyAfterTheDeadline) {
  const ConditionTestHooks hooks{.slice = 2 * kMs, .long_wait = 3 * kMs, .on_slice = &on_slice};
  TEST_set_condition_hooks(&hooks);
  slices_move_the_clock = true;
  ScopedLock l(m_);
  const Time deadline = now() + 11 * kMs;
  EXPECT_FALSE(c_.wait_until(m_, deadline));
  EXPECT_EQ(now(), deadline);
  const std::vector<Time> expected{2 * kMs, 2 * kMs, 2 * kMs, 2 * kMs, 2 * kMs, 1 * kMs};
  EXPECT_EQ(slices, expected);
}

TEST_F(ConditionSlicing, SignalEndsASlicedWait) {
  const ConditionTestHooks hooks{.slice = 2 * kMs, .long_wait = 3 * kMs, .on_slice = &on_slice};
  TEST_set_condition_hooks(&hooks);
  EXPECT_TRUE(signal_after(1000 * kMs, 3));
  EXPECT_GE(slices.size(), 3u);
  for (Time s : slices) EXPECT_EQ(s, 2 * kMs);
}

}  // namespace
}  // namespace VThread
