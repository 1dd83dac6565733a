#include "vornhalt/tes/read_guard.h"

namespace VTES {

// The guard holds the lock from its construction to its destruction.
ReadGuard::ReadGuard(Database& database) NO_THREAD_SAFETY_ANALYSIS : database_(database) {
  timing_.acquire(&database_, "read",
                  [this]() NO_THREAD_SAFETY_ANALYSIS { database_.lock().read_lock(); });
}

ReadGuard::~ReadGuard() NO_THREAD_SAFETY_ANALYSIS {
  database_.lock().read_unlock();
  timing_.released(&database_, "read");
}

}  // namespace VTES
