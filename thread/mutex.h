// Locks of the threading layer.
//
// BaseMutex is the lock interface every lock of the runtime implements. Mutex is
// non-recursive, does not record its owner and is not fair: a thread that arrives
// between an unlock and the wake-up of a waiter may take the lock first. RecursiveMutex
// may be locked again by the thread that holds it, and must be unlocked as often.
// TimeMutex (and any other class derived from Mutex only to give a lock its own name)
// adds nothing.
//
// Every lock reports its acquisitions and releases to the lock-order checker
// (thread/lock_order.h), which does nothing unless lock debugging is on.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "vornhalt/port/thread_annotations.h"

namespace VThread {

class CAPABILITY("mutex") BaseMutex {
 public:
  BaseMutex() = default;
  BaseMutex(const BaseMutex&) = delete;
  BaseMutex& operator=(const BaseMutex&) = delete;
  virtual ~BaseMutex() = default;

  virtual void lock() ACQUIRE() = 0;
  virtual void unlock() RELEASE() = 0;
};

class CAPABILITY("mutex") Mutex : public BaseMutex {
 public:
  Mutex();
  ~Mutex() override;

  // Final, so that calls through a Mutex (or a class derived from it only for its
  // name) are direct calls.
  void lock() ACQUIRE() final;
  void unlock() RELEASE() final;

  // The lock's number in construction order, used by the lock-order checker.
  int32_t lock_id() const;

  // Number of threads that hold or wait for the mutex, minus one (-1 when free).
  // For tests and diagnostics.
  int32_t count() const;

 private:
  struct Record;
  std::unique_ptr<Record> record_;
};

class CAPABILITY("mutex") TimeMutex : public Mutex {};

class CAPABILITY("mutex") RecursiveMutex : public BaseMutex {
 public:
  RecursiveMutex();
  ~RecursiveMutex() override;

  void lock() ACQUIRE() override;
  void unlock() RELEASE() override;

  int32_t lock_id() const;

 private:
  struct Record;
  std::unique_ptr<Record> record_;
};

// Locks on construction, unlocks on destruction (also when an exception passes).
class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(BaseMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~ScopedLock() RELEASE() { m_.unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  BaseMutex& m_;
};

// REQUIRES: the caller holds m. Unlocks on construction, locks again on destruction.
class SCOPED_CAPABILITY ScopedUnlock {
 public:
  explicit ScopedUnlock(BaseMutex& m) RELEASE(m) : m_(m) { m_.unlock(); }
  ~ScopedUnlock() ACQUIRE() { m_.lock(); }
  ScopedUnlock(const ScopedUnlock&) = delete;
  ScopedUnlock& operator=(const ScopedUnlock&) = delete;

 private:
  BaseMutex& m_;
};

}  // namespace VThread
