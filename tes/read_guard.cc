/*
 * Holds the database's shared lock for the guard's lifetime, reporting a long hold only after
 * unlocking so that the report does not extend it.
 */
#include "vornhalt/tes/read_guard.h"

namespace VTES {

ReadGuard::ReadGuard(Database& database) : database_(database) {
  timing_.start();
  database.lock().read_lock();
  timing_.acquired(&database_, "read");
}

ReadGuard::~ReadGuard() {
  database_.lock().read_unlock();
  timing_.released(&database_, "read");
}

}  // namespace VTES
