#include "thread/mutex.h"

#include <mutex>
#include <semaphore>

#include "thread/lock_order.h"

namespace VThread {

// Count-and-semaphore design: count is the number of threads holding or waiting,
// minus one. Only a thread that finds the lock taken touches the semaphore.
struct Mutex::Record {
  std::atomic<int32_t> count{-1};
  std::binary_semaphore sem{0};
  int32_t lock_id = next_lock_id();
};

Mutex::Mutex() : record_(std::make_unique<Record>()) {}
Mutex::~Mutex() = default;

void Mutex::lock() {
  if (record_->count.fetch_add(1, std::memory_order_acquire) + 1 > 0) record_->sem.acquire();
}

void Mutex::unlock() {
  if (record_->count.fetch_sub(1, std::memory_order_release) - 1 >= 0) record_->sem.release();
}

int32_t Mutex::lock_id() const { return record_->lock_id; }
int32_t Mutex::count() const { return record_->count.load(std::memory_order_relaxed); }

struct RecursiveMutex::Record {
  std::recursive_mutex m;
  int32_t lock_id = next_lock_id();
};

RecursiveMutex::RecursiveMutex() : record_(std::make_unique<Record>()) {}
RecursiveMutex::~RecursiveMutex() = default;
void RecursiveMutex::lock() { record_->m.lock(); }
void RecursiveMutex::unlock() { record_->m.unlock(); }
int32_t RecursiveMutex::lock_id() const { return record_->lock_id; }

}  // namespace VThread
