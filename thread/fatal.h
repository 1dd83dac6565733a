// The end of the process after a fatal report.
//
// fatal_exit() calls the installed fatal handler and returns its result; with no
// handler installed it ends the process with exit status 1. It lives at the bottom of
// the runtime because locks call it too (a thread that would deadlock on itself); the
// monitor's end_fatal calls it after flushing the fatal line.
#pragma once

namespace VThread {

using FatalHandler = int (*)();

// Installs (or, with nullptr, removes) the process-wide handler. Meant for tests and
// for programs that must clean up before exiting.
void set_fatal_handler(FatalHandler handler);

int fatal_exit();

}  // namespace VThread
