#include "vornhalt/port/stop_signals.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace port {
namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_stop_signal(int timeout_ms) {
  const sigset_t set = stop_set();
  timespec limit{};
  limit.tv_sec = timeout_ms / 1000;
  limit.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
  for (;;) {
    const int sig = sigtimedwait(&set, nullptr, &limit);
    if (sig > 0) return sig;
    // Interrupted by another signal: the wait is short, so starting it over is fine.
    if (errno == EINTR) continue;
    return 0;
  }
}

void raise_stop_signal() { kill(getpid(), SIGTERM); }

}  // namespace port
