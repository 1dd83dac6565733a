#include "vornhalt/port/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

// These tests take and release locks in ways the compile-time lock analysis cannot
// follow (recursion, release on another thread, holds handed in by the framework).
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace port {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(Event, AutoResets) {
  Event e;
  EXPECT_FALSE(e.wait(0));
  e.set();
  e.set();  // a set event stays set once, not twice
  EXPECT_TRUE(e.wait(0));
  const auto start = steady_clock::now();
  EXPECT_FALSE(e.wait(20'000'000));
  EXPECT_GE(steady_clock::now() - start, milliseconds(20));
  e.set();
  e.reset();
  EXPECT_FALSE(e.wait(0));
}

TEST(Event, SetWakesOneWaiter) {
  Event e;
  std::atomic<int> woken{0};
  auto wait = [&] {
    if (e.wait(30'000'000'000)) woken.fetch_add(1);
  };
  std::thread a(wait);
  std::thread b(wait);
  std::this_thread::sleep_for(milliseconds(30));
  e.set();
  const auto end = steady_clock::now() + std::chrono::seconds(30);
  while (woken.load() == 0 && steady_clock::now() < end)
    std::this_thread::sleep_for(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(woken.load(), 1);
  e.set();  // for the other one
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 2);
}

TEST(RecursiveLock, NestsForItsHolderOnly) {
  RecursiveLock l;
  std::atomic<bool> taken{false};
  l.lock();
  l.lock();
  std::thread t([&] {
    l.lock();
    taken = true;
    l.unlock();
  });
  l.unlock();
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(taken.load());
  l.unlock();
  t.join();
  EXPECT_TRUE(taken.load());
}

}  // namespace
}  // namespace port
