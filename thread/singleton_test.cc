#include "vornhalt/thread/singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace VThread {
namespace {

struct Counted {
  static inline std::atomic<int> constructed{0};
  Counted() {
    constructed.fetch_add(1);
    // Widen the window in which other threads find the creation claimed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int value = 7;
};

TEST(Singleton, RacingThreadsGetOneObject) {
  constexpr int kThreads = 8;
  std::vector<Counted*> got(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) yield();
      got[i] = &singleton_instance<Counted>();
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(Counted::constructed.load(), 1);
  for (Counted* p : got) EXPECT_EQ(p, got[0]);
  EXPECT_EQ(got[0]->value, 7);
}

// A constructor may create further singletons: the lock is not held while it runs.
struct Inner {
  int value = 3;
};
struct Outer {
  Outer() : inner(singleton_instance<Inner>()) {}
  Inner& inner;
};

TEST(Singleton, ConstructionMayCreateOtherSingletons) {
  EXPECT_EQ(singleton_instance<Outer>().inner.value, 3);
  EXPECT_EQ(&singleton_instance<Outer>().inner, &singleton_instance<Inner>());
}

struct Flaky {
  explicit Flaky(int v) : value(v) {}
  int value;
};
constinit Singleton<Flaky> flaky;

TEST(Singleton, FailedConstructionCanBeRetried) {
  if (flaky.peek()) GTEST_SKIP() << "created by an earlier repetition";
  EXPECT_THROW(flaky.get([]() -> std::unique_ptr<Flaky> { throw std::bad_alloc(); }),
               std::bad_alloc);
  EXPECT_EQ(flaky.get([] { return std::make_unique<Flaky>(5); }).value, 5);
  EXPECT_EQ(flaky.get([] { return std::make_unique<Flaky>(6); }).value, 5);
  EXPECT_EQ(flaky.peek()->value, 5);
}

TEST(Singleton, LockIsRecursive) {
  // Run where a hang (a lock that is not recursive) fails the test in bounded time; the
  // stuck thread is left behind.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([done] {
    singleton_lock();
    singleton_lock();
    singleton_unlock();
    singleton_unlock();
    // Another thread can take it afterwards.
    std::thread t([] {
      singleton_lock();
      singleton_unlock();
    });
    t.join();
    done->set_value();
  }).detach();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the singleton lock is not recursive (or not released)";
}

}  // namespace
}  // namespace VThread
