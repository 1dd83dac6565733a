#include "vornhalt/thread/singleton.h"

#include "vornhalt/port/sync.h"

namespace VThread {
namespace {
// Constant-initialised: there is no first-use race to settle, and no destructor runs
// at exit, so singletons may be created at any point of the process's life.
constinit port::RecursiveLock the_singleton_lock;
}  // namespace

// The pair is split across the singleton pattern's claim and release.
void singleton_lock() NO_THREAD_SAFETY_ANALYSIS { the_singleton_lock.lock(); }
void singleton_unlock() NO_THREAD_SAFETY_ANALYSIS { the_singleton_lock.unlock(); }
void yield() { port::yield(); }

}  // namespace VThread
