#include "vornhalt/thread/rwlock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// These tests take and release locks in ways the compile-time lock analysis cannot
// follow (recursion, release on another thread, holds handed in by the framework).
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace VThread {
namespace {

using namespace std::chrono_literals;

// Spins (bounded) until pred holds; the lock's own counters tell when another thread has
// reached its wait.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

class ReporterFixture : public ::testing::Test {
 protected:
  static std::mutex mu;
  static std::vector<std::string>* messages;
  static void collect(std::string_view m) {
    std::lock_guard<std::mutex> g(mu);
    messages->emplace_back(m);
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> g(mu);
    return *messages;
  }
  void SetUp() override {
    messages = new std::vector<std::string>;
    set_rwlock_error_reporter(&collect);
  }
  void TearDown() override {
    set_rwlock_error_reporter(nullptr);
    delete messages;
    messages = nullptr;
  }
};
std::mutex ReporterFixture::mu;
std::vector<std::string>* ReporterFixture::messages = nullptr;

using ReadWriteLockTest = ReporterFixture;

TEST_F(ReadWriteLockTest, ReadersNestAndWriterReads) {
  ReadWriteLock l;
  l.read_lock();
  EXPECT_EQ(l.hold_count(), 1);
  l.read_lock();
  EXPECT_EQ(l.hold_count(), 2);
  l.read_unlock();
  EXPECT_EQ(l.hold_count(), 1);
  l.read_unlock();
  EXPECT_EQ(l.hold_count(), 0);

  l.write_lock();
  l.write_lock();
  EXPECT_EQ(l.hold_count(), -2);
  l.read_lock();
  EXPECT_EQ(l.hold_count(), -2);
  l.read_unlock();
  l.write_unlock();
  EXPECT_EQ(l.hold_count(), -1);
  l.write_unlock();
  EXPECT_EQ(l.hold_count(), 0);

  // The freed reader entry and the cleared writer leave the lock usable by others.
  std::thread([&] {
    l.write_lock();
    l.write_unlock();
  }).join();
  EXPECT_THAT(taken(), ::testing::IsEmpty());
}

TEST_F(ReadWriteLockTest, WaitingWriterGatesNewReadersButNotNestedOnes) {
  ReadWriteLock l;
  l.read_lock();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    l.write_lock();
    wrote = true;
    l.write_unlock();
  });
  ASSERT_TRUE(eventually([&] { return l.waiting_writers() == 1; }));

  std::atomic<bool> new_reader_in{false};
  std::thread reader([&] {
    l.read_lock();
    new_reader_in = true;
    l.read_unlock();
  });

  // This thread already reads: it nests at once although a writer waits.
  l.read_lock();
  EXPECT_EQ(l.hold_count(), 2);
  l.read_unlock();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(new_reader_in);
  EXPECT_FALSE(wrote);

  l.read_unlock();
  writer.join();
  reader.join();
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(new_reader_in);
  EXPECT_EQ(l.hold_count(), 0);
  EXPECT_THAT(taken(), ::testing::IsEmpty());
}

// Readers that queued behind a writer must all get in together once it leaves: here each
// reader waits, while reading, for the others to read as well.
TEST_F(ReadWriteLockTest, ReadersQueuedBehindWriterReadTogether) {
  constexpr int kReaders = 3;
  ReadWriteLock l;
  l.write_lock();
  std::atomic<int> inside{0};
  std::atomic<bool> all_met{true};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&] {
      l.read_lock();
      ++inside;
      if (!eventually([&] { return inside.load() == kReaders; })) all_met = false;
      l.read_unlock();
    });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(inside.load(), 0);
  l.write_unlock();
  for (auto& t : readers) t.join();
  EXPECT_TRUE(all_met);
  EXPECT_EQ(l.hold_count(), 0);
}

// Readers and writers in every combination (nested reads, reads by the writer, recursive
// writes) never overlap wrongly; TSan also checks the data they share.
TEST_F(ReadWriteLockTest, WritersExcludeEachOtherAndReaders) {
  ReadWriteLock l;
  int shared = 0;  // written only under the write lock
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < 3000; ++n) {
        if ((n + i) % 5 == 0) {
          ScopedReadWriteLock w(l, kExclusive);
          if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) broken = true;
          {
            ScopedReadWriteLock again(l, kExclusive);
            ScopedReadWriteLock own_read(l, kShared);
            ++shared;
          }
          writers_inside.fetch_sub(1);
        } else {
          ScopedReadWriteLock r(l, kShared);
          readers_inside.fetch_add(1);
          if (writers_inside.load() != 0) broken = true;
          if (n % 3 == 0) {
            ScopedReadWriteLock nested(l, kShared);
            if (shared < 0) broken = true;
          }
          readers_inside.fetch_sub(1);
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(broken);
  EXPECT_EQ(shared, 6 * 3000 / 5);
  EXPECT_EQ(l.hold_count(), 0);
  EXPECT_THAT(taken(), ::testing::IsEmpty());
}

// More readers at once than the lock has room for at first; a writer still gets in
// after all of them.
TEST_F(ReadWriteLockTest, ManyReadersAtOnce) {
  constexpr int kReaders = 12;
  ReadWriteLock l;
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&] {
      l.read_lock();
      ++inside;
      eventually([&] { return release.load(); });
      l.read_unlock();
    });
  ASSERT_TRUE(eventually([&] { return inside.load() == kReaders; }));
  EXPECT_EQ(l.hold_count(), kReaders);
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    ScopedReadWriteLock w(l, kExclusive);
    wrote = true;
  });
  ASSERT_TRUE(eventually([&] { return l.waiting_writers() == 1; }));
  EXPECT_FALSE(wrote);
  release = true;
  for (auto& t : readers) t.join();
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(l.hold_count(), 0);
  EXPECT_THAT(taken(), ::testing::IsEmpty());
}

// Short-lived threads race first reads (taken without the guard) against writers that
// announce themselves, on entries that dead threads left behind. A pair of plain values
// written only under the write lock must always be seen whole by readers; TSan checks
// the ordering as well. Bounded in rounds and time; a lost wake-up ends the process with
// a message instead of hanging the run.
TEST_F(ReadWriteLockTest, ThreadsComingAndGoingKeepReadersAndWritersApart) {
  ReadWriteLock l;
  long a = 0, b = 0;  // written only under the write lock, always equal
  std::atomic<int> writers_inside{0};
  std::atomic<int> readers_inside{0};
  std::atomic<bool> broken{false};
  std::atomic<long> writes{0};
  const auto stop_at = std::chrono::steady_clock::now() + 2s;
  for (int round = 0; round < 40 && std::chrono::steady_clock::now() < stop_at; ++round) {
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        for (int n = 0; n < 400; ++n) {
          if ((n + i + round) % 7 == 0) {
            ScopedReadWriteLock w(l, kExclusive);
            if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) broken = true;
            ++a;
            {
              ScopedReadWriteLock own_read(l, kShared);  // the writer reads
              ++b;
            }
            writers_inside.fetch_sub(1);
            ++writes;
          } else {
            ScopedReadWriteLock r(l, kShared);
            readers_inside.fetch_add(1);
            if (writers_inside.load() != 0 || a != b) broken = true;
            if (n % 4 == 0) {
              std::this_thread::yield();  // let a writer start waiting, then nest past it
              ScopedReadWriteLock nested(l, kShared);
              if (a != b) broken = true;
            }
            readers_inside.fetch_sub(1);
          }
        }
        ++finished;
      });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (finished.load() < 4) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "stuck: hold count %d, waiting writers %d\n", l.hold_count(),
                     l.waiting_writers());
        std::abort();
      }
      std::this_thread::sleep_for(1ms);
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_FALSE(broken);
  EXPECT_EQ(a, writes.load());
  EXPECT_EQ(b, writes.load());
  EXPECT_EQ(l.hold_count(), 0);
  EXPECT_EQ(l.waiting_writers(), 0);
  EXPECT_THAT(taken(), ::testing::IsEmpty());
}

TEST_F(ReadWriteLockTest, MisuseIsReportedAndCountersMoveAnyway) {
  ReadWriteLock l;
  l.read_unlock();
  EXPECT_EQ(l.hold_count(), 0);

  l.write_lock();
  std::thread([&] { l.write_unlock(); }).join();
  EXPECT_EQ(l.hold_count(), 0);

  l.write_unlock();
  EXPECT_EQ(l.hold_count(), 1);
  EXPECT_THAT(taken(),
              ::testing::ElementsAre("calling read unlock but thread is not a reader",
                                     "calling write unlock but thread is not the writer",
                                     "calling write unlock but thread is not the writer",
                                     "calling write unlock but reader count is zero or positive"));
}

// A broken count can never return to free, so the check runs in a child process whose
// reporter ends it.
TEST(ReadWriteLockDeathTest, ConsistencyCheckBeforeWaitReportsBrokenCount) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_rwlock_error_reporter([](std::string_view m) {
          if (m == "read lock count inconsistent") {
            fprintf(stderr, "%.*s\n", static_cast<int>(m.size()), m.data());
            std::_Exit(3);
          }
        });
        ReadWriteLock l;
        l.write_unlock();  // misuse: one read hold with no reader behind it
        l.write_lock();    // busy, so the check runs before the wait
      },
      ::testing::ExitedWithCode(3), "read lock count inconsistent");
}

TEST(ReadWriteLockDeathTest, ReaderAskingForWriteLockEndsProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ReadWriteLock l;
        std::thread other([&] { l.read_lock(); });
        other.join();
        l.read_lock();
        l.write_lock();
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace VThread
