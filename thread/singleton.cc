#include "vornhalt/thread/singleton.h"

#include "vornhalt/port/sync.h"

namespace VThread {
namespace {
// Constant-initialised: there is no first-use race to settle, and no destructor runs
// at exit, so singletons may be created at any point of the process's life.
constinit port::RecursiveLock the_singleton_lock;
}  // namespace

void singleton_lock() { the_singleton_lock.lock(); }
void singleton_unlock() { the_singleton_lock.unlock(); }
void yield() { port::yield(); }

}  // namespace VThread
