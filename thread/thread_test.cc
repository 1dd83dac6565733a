/*
 * Checks which object Thread::current() yields on the main thread, on a std::thread and on threads
 * started through the two startable classes, and when those objects die. Echo and Once write what
 * they see into an Observed owned by the test, because the thread objects themselves are deleted
 * before the checks are made.
 */
#include "vornhalt/thread/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "vornhalt/port/sync.h"

namespace VThread {
namespace {

// The registry's creator becomes the main thread: create it here, on the process's
// main thread, before any test starts threads of its own.
const bool registry_created = (ThreadRegistry::instance(), true);

TEST(Thread, MainThreadIsTheRegistryCreator) {
  ASSERT_TRUE(registry_created);
  Thread& t = Thread::current();
  EXPECT_NE(dynamic_cast<MainThread*>(&t), nullptr);
  EXPECT_EQ(&t, &ThreadRegistry::instance().main_thread());
  EXPECT_EQ(t.id(), port::current_thread_id());
  EXPECT_EQ(t.state(), Thread::kRunning);
  EXPECT_EQ(t.activity(), nullptr);
  EXPECT_EQ(&Thread::current(), &t);
}

TEST(Thread, ForeignThreadGetsOneExternalThread) {
  Thread* first = nullptr;
  Thread* second = nullptr;
  uint32_t os_id = 0;
  // Joining at once ends all writes to the captured locals before the checks read them, so they
  // need no atomics.
  std::thread([&] {
    first = &Thread::current();
    second = &Thread::current();
    os_id = port::current_thread_id();
  }).join();
  // The registry still owns the object after the join. Nothing calls set_finished() for an
  // external thread, so its state stays kRunning.
  ASSERT_NE(first, nullptr);
  EXPECT_NE(dynamic_cast<ExternalThread*>(first), nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->id(), os_id);
  EXPECT_NE(first->id(), Thread::current().id());
  // It outlives its thread.
  EXPECT_EQ(first->state(), Thread::kRunning);
}

// Reports what the thread saw of itself and when its object is destroyed.
struct Observed {
  std::atomic<bool> current_is_self{false};
  std::atomic<uint32_t> id{0};
  // Set by the destructors, after run() has stored the other two fields, so a reader that sees
  // true can rely on those as well.
  std::atomic<bool> destroyed{false};
};

class Echo final : public JoinableThread {
 public:
  explicit Echo(Observed& o) : o_(o) {}
  ~Echo() override { o_.destroyed = true; }

 protected:
  void* run(void* argument) override {
    o_.current_is_self = &Thread::current() == this && state() == kRunning;
    o_.id = port::current_thread_id();
    // Differs from the argument, so the test can tell a stored result from an untouched argument:
    // buffer goes in and buffer + 1 comes out.
    return static_cast<char*>(argument) + 1;
  }

 private:
  Observed& o_;
};

TEST(JoinableThread, JoinReturnsTheResultAndDeletesTheObject) {
  Observed o;
  char buffer[2];
  auto* t = new Echo(o);
  EXPECT_EQ(t->state(), Thread::kNotStarted);
  EXPECT_EQ(t->id(), 0u);
  ASSERT_TRUE(t->start(buffer));
  EXPECT_EQ(t->join(), buffer + 1);
  EXPECT_TRUE(o.destroyed);
  EXPECT_TRUE(o.current_is_self);
  EXPECT_NE(o.id, port::current_thread_id());
}

TEST(JoinableThread, JoinWithoutStartReturnsTheArgumentUnchanged) {
  Observed o;
  // With no start, argument_ keeps its initial null and join() deletes the object without waiting.
  EXPECT_EQ((new Echo(o))->join(), nullptr);
  EXPECT_TRUE(o.destroyed);
}

class Once final : public DetachedThread {
 public:
  explicit Once(Observed& o) : o_(o) {}
  ~Once() override { o_.destroyed = true; }

 protected:
  void run() override {
    o_.current_is_self = &Thread::current() == this && state() == kRunning;
    o_.id = port::current_thread_id();
  }

 private:
  Observed& o_;
};

TEST(DetachedThread, RunsAndDeletesItself) {
  Observed o;
  ASSERT_TRUE((new Once(o))->start());
  // A detached thread cannot be joined, so the test polls every millisecond for the destructor's
  // flag. The 30-second limit turns a missing deletion into a failed check instead of a hang.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!o.destroyed && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(o.destroyed);
  EXPECT_TRUE(o.current_is_self);
  EXPECT_NE(o.id, 0u);
}

}  // namespace
}  // namespace VThread
