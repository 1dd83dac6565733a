// The read/write lock that guards the replicated database and the inheritance registration.
//
// ReadWriteLock admits many readers or one writer. Both kinds of hold are recursive: a
// thread that reads may read again, the writer may write again, and the writer may also
// read (those reads are not recorded). A thread waiting for the write lock keeps out
// readers that hold nothing yet, but a thread that already reads nests at once even past
// waiting writers, so a reader can never deadlock on its own nested read.
//
// A thread that holds a read hold and asks for the write lock could never be granted it:
// the process ends through fatal_exit() (exit status 1).
//
// Once a reporter is installed (set_rwlock_error_reporter), the lock checks its own
// bookkeeping before every wait and reports misuse (an unlock by a thread that does not
// hold the lock); misuse is otherwise ignored and the counters change as if the call had
// been correct.
//
// The inherited Mutex is the lock's internal guard: lock()/unlock() take only that guard
// and are not for clients. While no thread writes or waits to write, read_lock and
// read_unlock do not take the guard: they work with atomic operations on the reading
// thread's own entry, which each thread remembers from its last call. (The guard
// therefore reports to the lock-order checker only when a call has to take it.) A
// thread that finds the lock busy watches it for a moment before it queues to sleep.
//
// A thread that ends while it still holds read holds leaves them behind for good: no
// writer gets in afterwards.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "vornhalt/thread/mutex.h"

namespace VThread {

// Receives the text of a misuse or an inconsistency of a ReadWriteLock ("calling read
// unlock but thread is not a reader", ...). Called with the lock's guard held: it must not
// take the same ReadWriteLock.
using RwlockErrorReporter = void (*)(std::string_view message);

// Installs (or, with nullptr, removes) the process-wide reporter. Until one is installed
// the lock performs no consistency checks and reports nothing.
void set_rwlock_error_reporter(RwlockErrorReporter reporter);
RwlockErrorReporter rwlock_error_reporter();

class CAPABILITY("mutex") ReadWriteLock : public Mutex {
 public:
  ReadWriteLock();
  ~ReadWriteLock() override;

  // Blocks while another thread writes, or while writers wait and this thread holds no
  // read hold yet.
  void read_lock() ACQUIRE_SHARED();
  // REQUIRES: the calling thread reads (or writes) this lock.
  void read_unlock() RELEASE_SHARED();

  // Blocks until no other thread reads or writes. A thread that holds a read hold ends
  // the process here (see above).
  void write_lock() ACQUIRE();
  // REQUIRES: the calling thread is the writer.
  void write_unlock() RELEASE();

  // The lock's own id for the lock-order checker (the internal guard has another one).
  int32_t rw_lock_id() const;

  // For tests and diagnostics; the values may change as soon as they are returned.
  // hold_count(): above 0 the number of read holds, 0 free, below 0 minus the number of
  // write holds of the writer.
  int32_t hold_count();
  int32_t waiting_writers();

 private:
  struct Record;
  std::unique_ptr<Record> record_;
};

// The two ways of holding a ReadWriteLock, as arguments of ScopedReadWriteLock.
inline constexpr struct SharedHold {
} kShared;
inline constexpr struct ExclusiveHold {
} kExclusive;

// Holds the lock for a scope: shared, as one of its readers (kShared), or exclusively,
// as its writer (kExclusive); released on destruction.
class SCOPED_CAPABILITY ScopedReadWriteLock {
 public:
  ScopedReadWriteLock(ReadWriteLock& l, SharedHold) ACQUIRE_SHARED(l) : l_(l), shared_(true) {
    l_.read_lock();
  }
  ScopedReadWriteLock(ReadWriteLock& l, ExclusiveHold) ACQUIRE(l) : l_(l), shared_(false) {
    l_.write_lock();
  }
  ~ScopedReadWriteLock() RELEASE() {
    if (shared_) {
      l_.read_unlock();
    } else {
      l_.write_unlock();
    }
  }
  ScopedReadWriteLock(const ScopedReadWriteLock&) = delete;
  ScopedReadWriteLock& operator=(const ScopedReadWriteLock&) = delete;

 private:
  ReadWriteLock& l_;
  const bool shared_;
};

}  // namespace VThread
