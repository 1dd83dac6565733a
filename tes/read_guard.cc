#include "vornhalt/tes/read_guard.h"

namespace VTES {

ReadGuard::ReadGuard(Database& database) : database_(database) {
  timing_.acquire(&database_, "read", [this] { database_.lock().read_lock(); });
}

ReadGuard::~ReadGuard() {
  database_.lock().read_unlock();
  timing_.released(&database_, "read");
}

}  // namespace VTES
