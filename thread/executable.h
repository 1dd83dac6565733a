// The base of worker pools: threads that call execute() until the pool stops.
//
// A subclass implements execute(), one unit of work, and optionally wake(). Its
// constructor calls start_threads() once its own state is ready (the workers may call
// execute() at once); its destructor calls stop() before its own members go, because
// the workers call into the subclass until stop() returns. ~Executable calls stop() as
// well, which then finds no workers.
//
// Thread safety: mutex() serialises the pool and the subclass's shared state. Workers
// call execute() with it held; execute() may release it while it blocks or works
// (through ScopedUnlock) but holds it again when it returns, and must return from time
// to time (for example when a receive times out) so that stop() can end the pool.
// start_threads() and stop() may be called from any thread except the workers
// themselves, but not concurrently with stop().
#pragma once

#include <cstdint>
#include <list>

#include "vornhalt/thread/condition.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/thread.h"

namespace VThread {

class Executable;

// A worker of an Executable: runs the owner's execute() while the owner is not stopping.
class ExecutableThread final : public JoinableThread {
 public:
  explicit ExecutableThread(Executable& owner) : owner_(owner) {}

 protected:
  void* run(void* argument) override;

 private:
  Executable& owner_;
};

class Executable {
 public:
  Executable() = default;
  Executable(const Executable&) = delete;
  Executable& operator=(const Executable&) = delete;
  virtual ~Executable();

  // Starts count workers. A worker the operating system cannot create is dropped.
  void start_threads(int count) EXCLUDES(mutex_);

  // Ends the pool: sets stopping, calls wake() and waits until every worker has left
  // execute() and removed itself, then joins them all. A worker inside execute()
  // finishes that call first. Returns at once when there are no workers.
  void stop() EXCLUDES(mutex_);

 protected:
  // One unit of work. Called by a worker with mutex() held.
  virtual void execute() REQUIRES(mutex_) = 0;
  // Called by stop() with mutex() held, to make blocked execute() calls return sooner.
  virtual void wake() REQUIRES(mutex_) {}

  Mutex& mutex() RETURN_CAPABILITY(mutex_) { return mutex_; }
  // Whether stop() is under way.
  bool stopping() const REQUIRES(mutex_) { return stopping_ != 0; }

 private:
  friend class ExecutableThread;

  Mutex mutex_;
  Condition left_{mutex_};  // signalled when a worker leaves
  int32_t stopping_ GUARDED_BY(mutex_) = 0;
  std::list<ExecutableThread*> threads_ GUARDED_BY(mutex_);  // the running workers
};

}  // namespace VThread
