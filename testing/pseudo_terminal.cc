#include "vornhalt/testing/pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace port {

std::unique_ptr<PseudoTerminal> PseudoTerminal::start(const std::function<int()>& body) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return nullptr;
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    ::close(master);
    return nullptr;
  }
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) {
    ::close(master);
    return nullptr;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    ::close(master);
    return nullptr;
  }
  if (pid == 0) {
    setsid();
    const int slave = ::open(name, O_RDWR);
    if (slave < 0) _exit(126);
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    if (slave > STDERR_FILENO) ::close(slave);
    const int result = body();
    std::fflush(nullptr);
    _exit(result);
  }
  return std::unique_ptr<PseudoTerminal>(new PseudoTerminal(master, pid));
}

PseudoTerminal::~PseudoTerminal() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  ::close(master_);
}

bool PseudoTerminal::type(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t n = ::write(master_, keys.data(), keys.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    keys.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool PseudoTerminal::read_some(int wait_ms) {
  struct pollfd p {};
  p.fd = master_;
  p.events = POLLIN;
  if (poll(&p, 1, wait_ms) <= 0) return true;
  char buffer[4096];
  const ssize_t n = ::read(master_, buffer, sizeof buffer);
  if (n <= 0) return false;  // the far side closed (EIO once the child is gone)
  output_.append(buffer, static_cast<size_t>(n));
  return true;
}

bool PseudoTerminal::read_until(std::string_view text, double timeout_seconds) {
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (output_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (!read_some(20)) return output_.find(text) != std::string::npos;
  }
  return true;
}

std::optional<int> PseudoTerminal::wait_exit(double timeout_seconds) {
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (!reaped_) {
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    read_some(20);
  }
  // What the child wrote just before it ended.
  for (int i = 0; i < 50 && read_some(0); ++i) {
  }
  if (!WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

bool PseudoTerminal::echoing() const {
  struct termios t {};
  if (tcgetattr(master_, &t) != 0) return false;
  return (t.c_lflag & ECHO) != 0;
}

}  // namespace port
