#include "vornhalt/testing/subprocess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace port {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Clock::time_point deadline_after(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The parent's environment with the changes applied, as "NAME=value" strings.
std::vector<std::string> child_environment(const std::vector<Subprocess::EnvChange>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool changed = false;
    for (const auto& c : changes) {
      if (entry.size() > c.name.size() && entry.substr(0, c.name.size()) == c.name &&
          entry[c.name.size()] == '=') {
        changed = true;
      }
    }
    if (!changed) env.emplace_back(entry);
  }
  for (const auto& c : changes) {
    if (c.value) env.push_back(c.name + "=" + *c.value);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  p.reserve(strings.size() + 1);
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

std::unique_ptr<Subprocess> Subprocess::start(const std::vector<std::string>& argv,
                                              const std::vector<EnvChange>& env) {
  if (argv.empty()) return nullptr;
  int fds[2];
  // Close-on-exec, so that children started by other threads do not hold the write end
  // open; the dup2 onto descriptor 2 in the child clears the flag on the copy.
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;

  std::vector<std::string> args(argv);
  std::vector<std::string> env_strings = child_environment(env);
  std::vector<char*> arg_ptrs = pointers(args);
  std::vector<char*> env_ptrs = pointers(env_strings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return nullptr;
  }
  return std::unique_ptr<Subprocess>(new Subprocess(pid, fds[0]));
}

Subprocess::~Subprocess() {
  kill();
  if (stderr_fd_ >= 0) close(stderr_fd_);
}

bool Subprocess::read_some(int wait_ms) {
  if (stderr_fd_ < 0) return false;
  pollfd p{stderr_fd_, POLLIN, 0};
  int n = poll(&p, 1, wait_ms);
  if (n < 0) return errno == EINTR;
  if (n == 0) return true;
  char buffer[65536];
  ssize_t got = read(stderr_fd_, buffer, sizeof buffer);
  if (got < 0) return errno == EINTR || errno == EAGAIN;
  if (got == 0) {
    close(stderr_fd_);
    stderr_fd_ = -1;
    return false;
  }
  stderr_text_.append(buffer, static_cast<size_t>(got));
  return true;
}

bool Subprocess::read_stderr_until(const std::function<bool(std::string_view)>& done,
                                   double timeout_seconds) {
  const auto deadline = deadline_after(timeout_seconds);
  while (!done(stderr_text_)) {
    int wait = remaining_ms(deadline);
    if (wait == 0 || !read_some(wait)) return done(stderr_text_);
  }
  return true;
}

void Subprocess::read_stderr_for(double seconds) {
  const auto deadline = deadline_after(seconds);
  for (int wait; (wait = remaining_ms(deadline)) > 0;) {
    if (!read_some(wait)) return;
  }
}

bool Subprocess::reap(bool block) {
  if (reaped_) return true;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      wait_status_ = status;
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

bool Subprocess::running() { return !reap(false); }

void Subprocess::kill() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  reap(true);
}

void Subprocess::terminate() {
  if (!reaped_) ::kill(pid_, SIGTERM);
}

std::optional<int> Subprocess::wait_exit(double timeout_seconds) {
  const auto deadline = deadline_after(timeout_seconds);
  while (!reap(false)) {
    int wait = remaining_ms(deadline);
    if (wait == 0) return std::nullopt;
    // Drain the pipe so a child blocked on a full pipe can finish; sleep briefly once
    // it is closed.
    if (!read_some(wait < 20 ? wait : 20)) poll(nullptr, 0, wait < 20 ? wait : 20);
  }
  read_stderr_for(1.0);  // what the child wrote before exiting; returns at end of pipe
  if (WIFEXITED(wait_status_)) return WEXITSTATUS(wait_status_);
  return std::nullopt;
}

std::optional<int> run_as_user(uint32_t uid, uint32_t gid, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(127);
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace port
