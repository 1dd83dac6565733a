#include "vornhalt/port/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace port {
namespace {

// Lock-free atomics, so that the handler may set them on whichever thread the signal
// reaches and the reading thread sees it.
std::atomic<int> interrupted_flag{0};
static_assert(std::atomic<int>::is_always_lock_free);
// The write end of the wake-up pipe (-1: none). The handler writes a byte to it, so a
// wait for input wakes whichever thread the signal was delivered to, and a signal that
// comes just before the wait begins is not missed. The pipe lives as long as the
// process: a handler still running on another thread never writes to a closed (or
// reused) descriptor.
std::atomic<int> wake_fd{-1};

void on_interrupt(int) {
  const int saved = errno;
  interrupted_flag = 1;
  const int fd = wake_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

// The read end of the wake-up pipe, made on first use; -1 when none could be made (the
// flag alone then tells, at the next byte typed).
int wake_pipe() {
  static const int read_end = [] {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    wake_fd = fds[1];
    return fds[0];
  }();
  return read_end;
}

// Catches SIGINT and SIGHUP (without restarting reads) for its lifetime; wake() is the
// descriptor that becomes readable when one arrives.
class InterruptCatcher {
 public:
  InterruptCatcher() : wake_(wake_pipe()) {
    // What an earlier catcher left behind does not count.
    char drain[64];
    if (wake_ >= 0)
      while (::read(wake_, drain, sizeof drain) > 0) {
      }
    interrupted_flag = 0;
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGHUP, &sa, &old_hup_);
  }
  ~InterruptCatcher() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGHUP, &old_hup_, nullptr);
  }
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;

  int wake() const { return wake_; }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_hup_ {};
  const int wake_;
};

// Switches echo off for its lifetime (when asked to).
class EchoOff {
 public:
  EchoOff(int fd, bool off) : fd_(fd) {
    if (!off || tcgetattr(fd, &saved_) != 0) return;
    struct termios quiet = saved_;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
    active_ = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  struct termios saved_ {};
  bool active_ = false;
};

}  // namespace

bool Terminal::interactive() {
  if (isatty(STDIN_FILENO) == 0) return false;
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::unique_ptr<Terminal> Terminal::open() {
  if (isatty(STDIN_FILENO) == 0) return nullptr;
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<Terminal>(new Terminal(fd));
}

Terminal::~Terminal() { ::close(fd_); }

bool Terminal::write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Terminal::Read Terminal::read_line(std::string_view prompt, char* dest, size_t capacity,
                                   size_t& length, bool echo) {
  length = 0;
  Read result = Read::line;
  {
    InterruptCatcher catcher;
    EchoOff quiet(fd_, !echo);
    write(prompt);
    for (;;) {
      // Waits for a key or a signal, whichever thread the signal reaches.
      pollfd waits[2] = {{fd_, POLLIN, 0}, {catcher.wake(), POLLIN, 0}};
      const int ready = ::poll(waits, catcher.wake() >= 0 ? 2 : 1, -1);
      if (interrupted_flag != 0 || (ready > 0 && (waits[1].revents & POLLIN) != 0)) {
        result = Read::interrupted;
        break;
      }
      if (ready < 0 && errno == EINTR) continue;
      char c = 0;
      const ssize_t n = ::read(fd_, &c, 1);
      if (interrupted_flag != 0) {
        result = Read::interrupted;
        break;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        result = Read::end_of_input;
        break;
      }
      if (c == '\n') break;
      if (c == '\r') continue;
      if (length < capacity) dest[length++] = c;
    }
  }
  if (!echo) write("\n");
  return result;
}

}  // namespace port
