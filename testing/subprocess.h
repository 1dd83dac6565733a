// A child process whose standard error the parent reads, for tests that run a real
// program.
//
// The child gets the parent's environment with the given changes, standard input from
// /dev/null, the parent's standard output, and a pipe as standard error. The parent
// collects what the child writes there, with bounded waits, and can kill it. The
// destructor kills and reaps a child that is still running, so no test leaves one
// behind.
//
// Thread safety: one Subprocess object is used by one thread at a time; several may
// run at once (the pipe is not inherited by other children).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace port {

class Subprocess {
 public:
  struct EnvChange {
    std::string name;
    std::optional<std::string> value;  // nullopt: remove the variable
  };

  // Starts the program at argv[0] with argv as its argument vector. Returns nullptr when
  // the pipe cannot be made or the program cannot be started.
  static std::unique_ptr<Subprocess> start(const std::vector<std::string>& argv,
                                           const std::vector<EnvChange>& env = {});

  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Reads standard error until done(text so far) is true, the child closes it, or
  // timeout_seconds pass. Returns whether done() became true.
  bool read_stderr_until(const std::function<bool(std::string_view)>& done, double timeout_seconds);

  // Keeps reading standard error for the given time (or until it closes), to see that
  // nothing more comes.
  void read_stderr_for(double seconds);

  // Everything read from standard error so far.
  const std::string& stderr_text() const { return stderr_text_; }

  // True while the child has not exited.
  bool running();

  // Kills the child (SIGKILL) and reaps it. Does nothing once it has been reaped.
  void kill();

  // Asks the child to stop (SIGTERM); wait_exit() then collects it.
  void terminate();

  // Waits up to timeout_seconds for the child to exit, reading standard error
  // meanwhile. Returns its exit status, or nullopt if it is still running or died by a
  // signal.
  std::optional<int> wait_exit(double timeout_seconds);

 private:
  Subprocess(int pid, int stderr_fd) : pid_(pid), stderr_fd_(stderr_fd) {}
  // Reads what is available within wait_ms; false once the pipe is closed.
  bool read_some(int wait_ms);
  bool reap(bool block);

  int pid_;
  int stderr_fd_;
  bool reaped_ = false;
  int wait_status_ = 0;
  std::string stderr_text_;
};

// Runs `body` in a forked child under the user and group ids given (the caller must be
// allowed to take them, as root is) and returns the child's exit status, the value
// `body` returned; nullopt when the child cannot be made, cannot take the ids, or dies
// by a signal. The child ends with _exit, so `body` must not rely on destructors or
// test assertions.
std::optional<int> run_as_user(uint32_t uid, uint32_t gid, const std::function<int()>& body);

}  // namespace port
