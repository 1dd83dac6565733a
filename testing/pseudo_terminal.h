// A pseudo-terminal with a child process on its far side, for tests of code that talks
// to a person at a terminal.
//
// start() forks; the child starts a new session whose controlling terminal is the
// pseudo-terminal, with standard input, output and error on it, runs `body` and exits
// with its result. The parent types into the terminal and reads what the child shows,
// with bounded waits. Typing "\x03" is an interrupt (Ctrl-C), "\x04" at the start of a
// line the end of input (Ctrl-D), as on a real terminal. The destructor kills and reaps
// a child that is still running.
//
// Only for single-threaded callers (a forked child gets only the forking thread).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace port {

class PseudoTerminal {
 public:
  static std::unique_ptr<PseudoTerminal> start(const std::function<int()>& body);
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool type(std::string_view keys);
  // Reads the child's output until it contains `text` (true) or timeout_seconds pass.
  bool read_until(std::string_view text, double timeout_seconds);
  // Everything the child showed so far.
  const std::string& output() const { return output_; }
  // Waits for the child's exit, reading its output meanwhile; its exit status, or
  // nullopt when it is still running or died by a signal.
  std::optional<int> wait_exit(double timeout_seconds);
  // Whether the terminal echoes typed characters now.
  bool echoing() const;

 private:
  PseudoTerminal(int master, int pid) : master_(master), pid_(pid) {}
  bool read_some(int wait_ms);
  int master_;
  int pid_;
  bool reaped_ = false;
  int status_ = 0;
  std::string output_;
};

}  // namespace port
