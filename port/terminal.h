// The process's terminal, for asking a person for a login: the controlling terminal
// (/dev/tty), written to and read from directly, with echo switched off for secrets.
//
// The process counts as interactive when standard input is a terminal and /dev/tty can
// be opened. While a line is being read, an interrupt (Ctrl-C, SIGINT) or a hang-up
// ends the read as `interrupted` instead of ending the process, so the caller can put
// the terminal right and leave in its own way; the earlier handlers are back once the
// read returns. Echo that was switched off is switched on again before read_line
// returns, whatever ends the read, and when the Terminal is destroyed.
//
// Thread safety: a Terminal belongs to one thread. The signal handlers are process-wide,
// so only one thread should read from a terminal at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace port {

class Terminal {
 public:
  enum class Read { line, end_of_input, interrupted };

  // The controlling terminal if the process is interactive (see above); null otherwise.
  static std::unique_ptr<Terminal> open();
  // Whether open() would give a terminal now.
  static bool interactive();

  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool write(std::string_view text);
  // Shows `prompt`, then reads one line into dest (at most `capacity` bytes are kept,
  // the rest of a longer line is dropped); `length` is the count kept, without the line
  // end. With `echo` false the typed characters are not shown: echo goes off before the
  // prompt appears (dropping what was typed ahead, which would have been shown), and a
  // line end is written afterwards, since the user's Enter was not shown either.
  Read read_line(std::string_view prompt, char* dest, size_t capacity, size_t& length, bool echo);

 private:
  explicit Terminal(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace port
