/*
 * Wraps pthreads so that callers hold a thread only as a 64-bit handle: start_thread copies the
 * pthread_t's bytes into it and join_thread copies them back.
 */
#include "vornhalt/port/os_thread.h"

#include <pthread.h>

#include <cstring>

namespace port {

static_assert(sizeof(pthread_t) <= sizeof(ThreadHandle));

bool start_thread(ThreadProc proc, void* argument, size_t stack_size, bool joinable,
                  ThreadHandle* handle) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
  if (stack_size != 0) pthread_attr_setstacksize(&attr, stack_size);
  pthread_t t;
  const bool ok = pthread_create(&t, &attr, proc, argument) == 0;
  pthread_attr_destroy(&attr);
  if (ok && joinable) {
    *handle = 0;
    // Where pthread_t is narrower than the handle, the bytes it does not cover keep the zero just
    // stored.
    std::memcpy(handle, &t, sizeof t);
  }
  return ok;
}

void join_thread(ThreadHandle handle) {
  pthread_t t;
  std::memcpy(&t, &handle, sizeof t);
  pthread_join(t, nullptr);
}

}  // namespace port
