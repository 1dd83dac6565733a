// Lock ids and the reports every lock makes to the lock-order checker.
//
// Every Mutex, RecursiveMutex and read/write lock takes an id from next_lock_id() when
// it is constructed: ids start at 1 and follow construction order. Locks call
// note_acquire() before they take a hold and note_release() when they give it up.
// While lock_debug_level is 0 (the default) each report costs one load of a global
// integer and nothing else; the checking itself lives out of line.
//
// lock_debug_level: 0 no lock reports; 1 check and report order violations; 2 check,
// report and abort after the first violation.
//
// Thread safety: everything here may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace VThread {

// The next lock id (1 for the first lock of the process).
int32_t next_lock_id();
// The number of lock ids handed out so far.
int32_t lock_id_count();

// Read with a relaxed load; set through set_lock_debug_level.
extern std::atomic<int> lock_debug_level;
void set_lock_debug_level(int level);

// The out-of-line part of the reports, called only while lock_debug_level is non-zero.
void note_acquire_checked(int32_t lock_id, bool exclusive, const char* kind);
void note_release_checked(int32_t lock_id, bool exclusive);

// Before a hold is taken. kind names the lock kind ("Mut", "RMut", "RWR", "RWW").
inline void note_acquire(int32_t lock_id, bool exclusive, const char* kind) {
  if (lock_debug_level.load(std::memory_order_relaxed) != 0) [[unlikely]]
    note_acquire_checked(lock_id, exclusive, kind);
}

// When a hold is given up.
inline void note_release(int32_t lock_id, bool exclusive) {
  if (lock_debug_level.load(std::memory_order_relaxed) != 0) [[unlikely]]
    note_release_checked(lock_id, exclusive);
}

}  // namespace VThread
