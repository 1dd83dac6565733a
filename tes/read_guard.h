// ReadGuard: a scoped read lock on one database.
//
// Readers hold one for as long as they look at rows or use cursors; the writer holds
// the write lock instead. Guards nest on one thread, and a thread that writes may also
// take one. With lock timing on (lock_timing.h) the guard reports long waits and holds
// on the "lock" channel.
//
// Thread safety: a guard belongs to the thread that made it.
#pragma once

#include "vornhalt/tes/database.h"
#include "vornhalt/tes/lock_timing.h"

namespace VTES {

class SCOPED_CAPABILITY ReadGuard {
 public:
  explicit ReadGuard(Database& database) ACQUIRE_SHARED(database.lock());
  ~ReadGuard() RELEASE();
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

  Database& database() const { return database_; }

 private:
  Database& database_;
  internal::LockTiming timing_;
};

}  // namespace VTES
