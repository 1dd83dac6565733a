#include "vornhalt/thread/lock_order.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vornhalt/port/sync.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/rwlock.h"

namespace VThread {
namespace {

// Reports like an exclusive lock without blocking, so that one test thread can play
// both sides of an order.
class ProbeLock {
 public:
  ProbeLock() : id_(next_lock_id()) {}
  void lock() { note_acquire(id_, true, "Mut"); }
  void unlock() { note_release(id_, true); }
  int32_t id() const { return id_; }

 private:
  int32_t id_;
};

std::vector<std::string>* texts = nullptr;
ProbeLock* hook_lock = nullptr;

void collect(std::string_view text) {
  // A hook that takes a lock itself (a monitor channel does) must not deadlock.
  if (hook_lock != nullptr) {
    hook_lock->lock();
    hook_lock->unlock();
  }
  texts->emplace_back(text);
}

class LockOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    texts = new std::vector<std::string>;
    set_lock_diagnostic_hook(&collect);
    set_lock_debug_level(1);
  }
  void TearDown() override {
    set_lock_debug_level(0);
    set_lock_diagnostic_hook(nullptr);
    hook_lock = nullptr;
    delete texts;
    texts = nullptr;
  }
  // Runs fn on a second thread, while this thread stays alive (its id stays taken).
  static void on_other_thread(const std::function<void()>& fn) { std::thread(fn).join(); }
};

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

TEST_F(LockOrderTest, ReverseOrderOnAnotherThreadIsReportedOnce) {
  ProbeLock a;
  ReadWriteLock rw;
  ProbeLock in_hook;
  hook_lock = &in_hook;

  a.lock();
  rw.read_lock();
  rw.read_unlock();
  a.unlock();
  const uint32_t first_thread = port::current_thread_id();

  on_other_thread([&] {
    rw.read_lock();
    a.lock();
    a.unlock();
    rw.read_unlock();
  });

  const std::string r = std::to_string(rw.rw_lock_id());
  const std::string e = std::to_string(a.id());
  EXPECT_THAT(*texts, ::testing::ElementsAre("*** Lock order violation (" + r + ":N > " + e +
                                             ":E) reverse (" + e + ":E > " + r +
                                             ":N) type Mut:0 previous was thread " +
                                             hex(first_thread) + " type RWR:0"));
}

TEST_F(LockOrderTest, SameThreadBothOrdersIsNotReported) {
  ProbeLock a, b;
  a.lock();
  b.lock();
  b.unlock();
  a.unlock();
  b.lock();
  a.lock();
  a.unlock();
  b.unlock();
  EXPECT_THAT(*texts, ::testing::IsEmpty());
}

TEST_F(LockOrderTest, CommonExclusiveLockExcusesTheOrderOnlyWhileHeld) {
  ProbeLock a, b, c;
  c.lock();
  a.lock();
  b.lock();
  b.unlock();
  a.unlock();
  c.unlock();

  on_other_thread([&] {
    c.lock();
    b.lock();
    a.lock();
    a.unlock();
    b.unlock();
    c.unlock();
  });
  EXPECT_THAT(*texts, ::testing::IsEmpty());

  // Once two threads have taken the order the record names no thread, and without the
  // common lock the reverse order is a violation.
  on_other_thread([&] {
    b.lock();
    a.lock();
    a.unlock();
    b.unlock();
  });
  ASSERT_EQ(texts->size(), 1u);
  EXPECT_THAT(texts->front(), ::testing::HasSubstr("previous was thread 0 type Mut:0"));
}

TEST_F(LockOrderTest, LockCreatedWhileAnotherIsHeldRecordsNoOrder) {
  ProbeLock g;
  g.lock();
  ProbeLock fresh;
  fresh.lock();
  fresh.unlock();
  g.unlock();

  on_other_thread([&] {
    fresh.lock();
    g.lock();
    g.unlock();
    fresh.unlock();
  });
  EXPECT_THAT(*texts, ::testing::IsEmpty());
}

TEST_F(LockOrderTest, NothingIsRecordedWhileOff) {
  ProbeLock a, b;
  set_lock_debug_level(0);
  a.lock();
  b.lock();
  b.unlock();
  a.unlock();
  set_lock_debug_level(1);
  on_other_thread([&] {
    b.lock();
    a.lock();
    a.unlock();
    b.unlock();
  });
  EXPECT_THAT(*texts, ::testing::IsEmpty());
}

// The locks of the threading layer report themselves, with their kinds.
TEST_F(LockOrderTest, MutexesAndReadWriteLocksReport) {
  Mutex m;
  RecursiveMutex r;
  ReadWriteLock rw;
  {
    ScopedLock a(m);
    ScopedLock b(r);
    ScopedReadWriteLock c(rw, kExclusive);
  }
  const uint32_t first_thread = port::current_thread_id();
  on_other_thread([&] {
    ScopedReadWriteLock c(rw, kExclusive);
    ScopedLock b(r);
    ScopedLock a(m);
  });
  // The write hold is taken together with a read hold of the same lock, and being
  // exclusive it gates that read hold on both threads: those orders are excused, and the
  // excuse ends the check of the acquisition. So the one report is for the two mutexes.
  const std::string m_id = std::to_string(m.lock_id());
  const std::string r_id = std::to_string(r.lock_id());
  EXPECT_THAT(*texts, ::testing::ElementsAre("*** Lock order violation (" + r_id + ":E > " + m_id +
                                             ":E) reverse (" + m_id + ":E > " + r_id +
                                             ":E) type Mut:0 previous was thread " +
                                             hex(first_thread) + " type RMut:0"));
}

void take_both_orders_at_level_two() {
  set_lock_debug_level(2);
  ProbeLock a;
  ProbeLock b;
  a.lock();
  b.lock();
  b.unlock();
  a.unlock();
  std::thread([&] {
    b.lock();
    a.lock();
  }).join();
}

TEST(LockOrderDeathTest, LevelTwoAbortsAfterWritingToStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(take_both_orders_at_level_two(),
               "\\*\\*\\* Lock order violation \\([0-9]+:E > [0-9]+:E\\) reverse");
}

}  // namespace
}  // namespace VThread
