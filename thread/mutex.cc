/*
 * Forwards each lock call to a port lock, first reporting it to the lock-order checker under an id
 * fixed at construction.
 */
#include "vornhalt/thread/mutex.h"

#include "vornhalt/port/sync.h"
#include "vornhalt/thread/lock_order.h"

namespace VThread {

// count() is derived from the lock's state: held or not, plus the threads that wait.
struct Mutex::Record {
  port::Lock lock;
  const int32_t lock_id = next_lock_id();
};

Mutex::Mutex() : record_(std::make_unique<Record>()) {}
Mutex::~Mutex() = default;

void Mutex::lock() {
  // Reported before blocking, so an order violation is written even if this call then deadlocks.
  note_acquire(record_->lock_id, true, "Mut");
  record_->lock.lock();
}

void Mutex::unlock() {
  note_release(record_->lock_id, true);
  record_->lock.unlock();
}

int32_t Mutex::lock_id() const { return record_->lock_id; }

int32_t Mutex::count() const {
  // Held with two waiters gives 1 + 2 - 1 = 2.
  return (record_->lock.held() ? 1 : 0) + record_->lock.waiting() - 1;
}

struct RecursiveMutex::Record {
  port::RecursiveLock lock;
  const int32_t lock_id = next_lock_id();
};

RecursiveMutex::RecursiveMutex() : record_(std::make_unique<Record>()) {}
RecursiveMutex::~RecursiveMutex() = default;

void RecursiveMutex::lock() {
  // Nested calls report too; the checker counts them but checks order only on the first.
  note_acquire(record_->lock_id, true, "RMut");
  record_->lock.lock();
}

void RecursiveMutex::unlock() {
  note_release(record_->lock_id, true);
  record_->lock.unlock();
}

int32_t RecursiveMutex::lock_id() const { return record_->lock_id; }

}  // namespace VThread
