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
// The checker records, for every pair of locks a thread holds at once, the order in
// which it took them, and reports a pair taken in both orders by different threads
// (which could deadlock) with a text of the form
//   *** Lock order violation (3:E > 7:N) reverse (7:N > 3:E) type RWR:0 previous was
//   thread 1a2c type Mut:0
// (one line): id and E(xclusive) or N (a read hold) of each lock, the kind of the
// acquisition that closed the cycle, and the thread and kind of the first one seen in
// the other order. Not reported: the same thread taking both orders, both orders taken
// while holding a common exclusive lock, and a pair whose second lock was created
// while the first was already held (so the order is not a habit of the code).
//
// Thread safety: everything here may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace VThread {

// The next lock id (1 for the first lock of the process).
int32_t next_lock_id();
// The number of lock ids handed out so far.
int32_t lock_id_count();

// Read with a relaxed load; set through set_lock_debug_level.
extern std::atomic<int> lock_debug_level;
void set_lock_debug_level(int level);

// Receives each violation text. Called on the thread that took the lock, with none of
// the checker's own locks held (it may write to a monitor channel). With no hook
// installed the texts go to standard error, each followed by a line end.
using LockDiagnosticHook = void (*)(std::string_view text);
void set_lock_diagnostic_hook(LockDiagnosticHook hook);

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
