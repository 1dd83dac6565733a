#include "thread/rwlock.h"

#include <atomic>
#include <vector>

#include "thread/condition.h"
#include "thread/fatal.h"
#include "thread/lock_order.h"
#include "thread/thread.h"

namespace VThread {
namespace {

std::atomic<RwlockErrorReporter> error_reporter{nullptr};

void report(std::string_view message) {
  if (RwlockErrorReporter r = error_reporter.load(std::memory_order_acquire)) r(message);
}

const Thread* current_thread() { return &Thread::current(); }

}  // namespace

void set_rwlock_error_reporter(RwlockErrorReporter reporter) {
  error_reporter.store(reporter, std::memory_order_release);
}

RwlockErrorReporter rwlock_error_reporter() {
  return error_reporter.load(std::memory_order_acquire);
}

// Everything below is guarded by the inherited mutex.
struct ReadWriteLock::Record {
  struct Reader {
    const Thread* thread = nullptr;  // null: a free entry
    int32_t holds = 0;
  };

  explicit Record(Mutex& guard) : changed(guard) {}

  Condition changed;
  int32_t count = 0;
  int32_t waiting_writers = 0;
  const Thread* writer = nullptr;
  int32_t lock_id = 0;
  std::vector<Reader> readers = std::vector<Reader>(4);

  Reader* find(const Thread* t) {
    for (Reader& r : readers)
      if (r.thread == t) return &r;
    return nullptr;
  }

  // A free entry for a new reader: the last free one, or the first of a doubled array.
  Reader* claim(const Thread* t) {
    for (size_t i = readers.size(); i-- > 0;)
      if (readers[i].thread == nullptr) {
        readers[i].thread = t;
        return &readers[i];
      }
    size_t old = readers.size();
    readers.resize(old * 2);
    readers[old].thread = t;
    return &readers[old];
  }

  void check_consistency() {
    if (rwlock_error_reporter() == nullptr) return;
    int64_t sum = 0;
    for (const Reader& r : readers) sum += r.holds;
    if (count >= 0) {
      if (sum != count) report("read lock count inconsistent");
      if (writer != nullptr) report("writer set but not write locked");
    } else {
      if (sum != 0) report("in write but there are readers");
      if (writer == nullptr) report("in write but there is no writer set");
    }
  }
};

ReadWriteLock::ReadWriteLock() : record_(std::make_unique<Record>(*this)) {
  record_->lock_id = next_lock_id();
}

ReadWriteLock::~ReadWriteLock() = default;

void ReadWriteLock::read_lock() {
  note_acquire(record_->lock_id, false, "RWR");
  Mutex::lock();
  Record& r = *record_;
  const Thread* t = current_thread();
  bool waited = false;
  for (;;) {
    if (r.count >= 0 && r.waiting_writers == 0) break;
    if (r.count >= 0) {
      if (Record::Reader* e = r.find(t)) {
        ++e->holds;
        ++r.count;
        Mutex::unlock();
        return;
      }
    } else if (r.writer == t) {
      Mutex::unlock();
      return;
    }
    if (r.waiting_writers > 0) r.changed.signal();
    r.check_consistency();
    r.changed.wait();
    waited = true;
  }
  Record::Reader* e = r.find(t);
  if (e == nullptr) e = r.claim(t);
  ++e->holds;
  ++r.count;
  // Wake-ups come one at a time; a reader that was woken passes one on, so that every
  // reader waiting behind a writer gets in, not only the first.
  if (waited) r.changed.signal();
  Mutex::unlock();
}

void ReadWriteLock::read_unlock() {
  const bool noted = lock_debug_level.load(std::memory_order_relaxed) != 0;
  Mutex::lock();
  Record& r = *record_;
  const Thread* t = current_thread();
  if (r.writer != t) {
    if (Record::Reader* e = r.find(t)) {
      if (--e->holds == 0) e->thread = nullptr;
      if (--r.count == 0) r.changed.signal();
    } else {
      report("calling read unlock but thread is not a reader");
    }
  }
  Mutex::unlock();
  if (noted) [[unlikely]]
    note_release_checked(r.lock_id, false);
}

void ReadWriteLock::write_lock() {
  note_acquire(record_->lock_id, true, "RWW");
  note_acquire(record_->lock_id, false, "RWR");
  Mutex::lock();
  Record& r = *record_;
  const Thread* t = current_thread();
  while (r.writer != t && r.count != 0) {
    if (r.find(t) != nullptr) fatal_exit();
    ++r.waiting_writers;
    r.check_consistency();
    r.changed.wait();
    --r.waiting_writers;
  }
  r.writer = t;
  --r.count;
  Mutex::unlock();
}

void ReadWriteLock::write_unlock() {
  Mutex::lock();
  Record& r = *record_;
  if (rwlock_error_reporter() != nullptr) {
    if (r.writer != current_thread()) report("calling write unlock but thread is not the writer");
    if (r.count >= 0) report("calling write unlock but reader count is zero or positive");
  }
  if (++r.count == 0) {
    r.writer = nullptr;
    r.changed.signal();
  }
  Mutex::unlock();
  note_release(r.lock_id, true);
  note_release(r.lock_id, false);
}

int32_t ReadWriteLock::rw_lock_id() const { return record_->lock_id; }

int32_t ReadWriteLock::hold_count() {
  ScopedLock g(*this);
  return record_->count;
}

int32_t ReadWriteLock::waiting_writers() {
  ScopedLock g(*this);
  return record_->waiting_writers;
}

}  // namespace VThread
