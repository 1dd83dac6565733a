#include "thread/mutex.h"

#include "port/sync.h"
#include "thread/lock_order.h"

namespace VThread {
namespace {

// Attempts to take a free Mutex before a thread queues on its semaphore. Short holds
// (the common case under contention here) end within this many tries, which saves
// the two kernel calls of a sleep and a wake-up.
constexpr int kSpinTries = 64;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

// Count-and-semaphore design: count is the number of threads that hold or wait for the
// mutex, minus one. Only a thread that finds the lock taken touches the semaphore, and
// only an unlock that finds a waiter releases it, so the semaphore never needs a count
// above 1.
struct Mutex::Record {
  std::atomic<int32_t> count{-1};
  port::BinarySemaphore sem;
  const int32_t lock_id = next_lock_id();
};

Mutex::Mutex() : record_(std::make_unique<Record>()) {}
Mutex::~Mutex() = default;

void Mutex::lock() {
  Record& r = *record_;
  note_acquire(r.lock_id, true, "Mut");
  int32_t free = -1;
  if (r.count.compare_exchange_strong(free, 0, std::memory_order_acquire)) [[likely]]
    return;
  for (int i = 0; i < kSpinTries; ++i) {
    cpu_relax();
    free = -1;
    if (r.count.load(std::memory_order_relaxed) == -1 &&
        r.count.compare_exchange_weak(free, 0, std::memory_order_acquire))
      return;
  }
  if (r.count.fetch_add(1, std::memory_order_acquire) >= 0) r.sem.acquire();
}

void Mutex::unlock() {
  Record& r = *record_;
  note_release(r.lock_id, true);
  if (r.count.fetch_sub(1, std::memory_order_release) > 0) r.sem.release();
}

int32_t Mutex::lock_id() const { return record_->lock_id; }
int32_t Mutex::count() const { return record_->count.load(std::memory_order_relaxed); }

struct RecursiveMutex::Record {
  port::RecursiveLock lock;
  const int32_t lock_id = next_lock_id();
};

RecursiveMutex::RecursiveMutex() : record_(std::make_unique<Record>()) {}
RecursiveMutex::~RecursiveMutex() = default;

void RecursiveMutex::lock() {
  note_acquire(record_->lock_id, true, "RMut");
  record_->lock.lock();
}

void RecursiveMutex::unlock() {
  note_release(record_->lock_id, true);
  record_->lock.unlock();
}

int32_t RecursiveMutex::lock_id() const { return record_->lock_id; }

}  // namespace VThread
