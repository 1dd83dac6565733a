// Thread objects and the registry that tells each thread its own object.
//
// Every thread of the process has one Thread object, which Thread::current() returns:
// - MainThread: the thread that first touched the registry (normally the main thread);
// - JoinableThread / DetachedThread: threads started by this layer;
// - ExternalThread: any other thread, registered on its first call of current().
// MainThread and ExternalThread objects, and the registry, live until the process ends.
//
// A JoinableThread is created with new, started once, joined exactly once (join deletes
// it) and not touched afterwards. A DetachedThread is created with new and deletes
// itself when run() returns; its creator does not touch it after start().
//
// Thread safety: current(), id(), state() and activity() may be called from any thread.
// start() and join() are called by the thread that owns the object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vornhalt/port/os_thread.h"

namespace VThread {

class Thread;

namespace internal {
// The calling thread's object, or null before its first Thread::current(). constinit
// lets callers in other files read it directly, without a thread-local wrapper call.
extern constinit thread_local Thread* current_thread;
}  // namespace internal

class Thread {
 public:
  enum State : int32_t { kNotStarted = 0, kRunning = 1, kFinished = 2 };

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  virtual ~Thread();

  // Ends the object's part in its thread's life: deletes it (does nothing for a
  // JoinableThread, which join() deletes).
  virtual void finish();

  // The calling thread's object: one thread-local read after the first call on a thread.
  static Thread& current() {
    if (Thread* t = internal::current_thread) [[likely]]
      return *t;
    return current_slow();
  }

  // The operating-system id of the thread, 0 before it is known.
  uint32_t id() const { return id_.load(std::memory_order_relaxed); }
  State state() const { return static_cast<State>(state_.load(std::memory_order_acquire)); }

  // What the thread is doing, for diagnostics; null unless someone set it. text must
  // outlive the setting.
  const char* activity() const { return activity_.load(std::memory_order_relaxed); }
  void set_activity(const char* text) { activity_.store(text, std::memory_order_relaxed); }

 protected:
  Thread() = default;

  // Binds this object to the calling thread: the registry's slot, state running, id.
  void attach_to_current_thread();
  void set_finished() { state_.store(kFinished, std::memory_order_release); }

  port::ThreadHandle handle_ = 0;  // joinable threads only; set by the starting thread

 private:
  static Thread& current_slow();

  std::atomic<int32_t> state_{kNotStarted};
  std::atomic<uint32_t> id_{0};
  std::atomic<const char*> activity_{nullptr};
};

// The thread that created the registry.
class MainThread final : public Thread {
 private:
  friend class ThreadRegistry;
  MainThread() { attach_to_current_thread(); }
};

// A thread not started by this layer, registered on its first Thread::current().
class ExternalThread final : public Thread {
 private:
  friend class ThreadRegistry;
  ExternalThread() { attach_to_current_thread(); }
};

class JoinableThread : public Thread {
 public:
  JoinableThread();
  void finish() override {}

  // Starts the thread, which stores run(argument) as its result. Returns false (and
  // the thread never runs) when the operating system could not create it; join() then
  // returns argument unchanged.
  bool start(void* argument = nullptr);

  // Waits without time limit for the thread to end, deletes this object and returns
  // the result of run(). REQUIRES: called once, not from the thread itself.
  void* join();

 protected:
  virtual void* run(void* argument) = 0;

 private:
  static void* procedure(void* self);

  void* argument_ = nullptr;  // run's argument before the start, its result afterwards
  bool started_ = false;
};

class DetachedThread : public Thread {
 public:
  DetachedThread();

  // Starts the thread, which calls run() and then finish() (deleting the object).
  // Returns false when the operating system could not create the thread; the object
  // has then been deleted without running.
  bool start();

 protected:
  virtual void run() = 0;

 private:
  static void* procedure(void* self);
};

// The process's one registry of thread objects, created on first use and never freed.
class ThreadRegistry {
 public:
  ThreadRegistry(const ThreadRegistry&) = delete;
  ThreadRegistry& operator=(const ThreadRegistry&) = delete;

  static ThreadRegistry& instance();

  MainThread& main_thread() { return *main_; }
  // Stack size for new threads (0: the system default).
  size_t stack_size() const { return 0; }

 private:
  friend class Thread;
  friend struct std::default_delete<ThreadRegistry>;
  ThreadRegistry();
  ~ThreadRegistry() = default;

  ExternalThread& add_external();

  MainThread* main_;  // never freed
  std::mutex external_mutex_;
  // Owns every ExternalThread, so that they outlive their threads.
  std::vector<std::unique_ptr<ExternalThread>> external_;
};

}  // namespace VThread
