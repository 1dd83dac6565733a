#include "vornhalt/thread/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

// These tests take and release locks in ways the compile-time lock analysis cannot
// follow (recursion, release on another thread, holds handed in by the framework).
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace VThread {
namespace {

// Several threads hammer one lock: every lock() is exclusive, no increment is lost, and
// a Mutex's count is back at -1 once all have unlocked.
template <class M>
void contend(M& m, int threads, int rounds) {
  std::atomic<int> inside{0};
  int64_t total = 0;  // guarded by m
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        ScopedLock l(m);
        EXPECT_EQ(inside.fetch_add(1), 0);
        ++total;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(total, int64_t{threads} * rounds);
}

TEST(Mutex, ContendedByThreeThreads) {
  Mutex m;
  contend(m, 3, 20000);
  EXPECT_EQ(m.count(), -1);
}

TEST(Mutex, ContendedByManyThreadsWithLongHolds) {
  // Holds long enough that waiters sleep in the kernel.
  Mutex m;
  std::atomic<int> inside{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < 6; ++i) {
    pool.emplace_back([&] {
      for (int r = 0; r < 30; ++r) {
        ScopedLock l(m);
        EXPECT_EQ(inside.fetch_add(1), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(m.count(), -1);
}

TEST(RecursiveMutex, ContendedAndNested) {
  RecursiveMutex m;
  contend(m, 4, 5000);
  // The holder may nest; another thread gets the lock only after the last unlock.
  std::atomic<bool> taken{false};
  m.lock();
  m.lock();
  std::thread other([&] {
    ScopedLock l(m);
    taken = true;
  });
  m.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(taken.load());
  m.unlock();
  other.join();
  EXPECT_TRUE(taken.load());
}

TEST(Mutex, IsNotOwned) {
  // Any thread may release a Mutex: the unlock is not tied to the locking thread.
  Mutex m;
  m.lock();
  std::thread([&] { m.unlock(); }).join();
  EXPECT_EQ(m.count(), -1);
  m.lock();
  EXPECT_EQ(m.count(), 0);
  m.unlock();
}

TEST(Mutex, GuardsRestoreTheLockWhenAnExceptionPasses) {
  Mutex m;
  EXPECT_THROW(
      {
        ScopedLock l(m);
        EXPECT_EQ(m.count(), 0);
        throw std::runtime_error("x");
      },
      std::runtime_error);
  EXPECT_EQ(m.count(), -1);

  m.lock();
  EXPECT_THROW(
      {
        ScopedUnlock u(m);
        EXPECT_EQ(m.count(), -1);
        throw std::runtime_error("x");
      },
      std::runtime_error);
  EXPECT_EQ(m.count(), 0);
  m.unlock();
}

TEST(Mutex, LockIdsFollowConstructionOrder) {
  Mutex a;
  RecursiveMutex b;
  TimeMutex c;
  EXPECT_GT(a.lock_id(), 0);
  EXPECT_EQ(b.lock_id(), a.lock_id() + 1);
  EXPECT_EQ(c.lock_id(), b.lock_id() + 1);
}

}  // namespace
}  // namespace VThread
