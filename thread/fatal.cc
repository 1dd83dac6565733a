/*
 * Keeps the handler in one atomic pointer, so it can be swapped while another thread is exiting.
 */
#include "vornhalt/thread/fatal.h"

#include <atomic>
#include <cstdlib>

namespace VThread {
namespace {
std::atomic<FatalHandler> fatal_handler{nullptr};
}

void set_fatal_handler(FatalHandler handler) { fatal_handler.store(handler); }

int fatal_exit() {
  if (FatalHandler h = fatal_handler.load()) return h();
  std::exit(1);
}

}  // namespace VThread
