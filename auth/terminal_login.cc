/*
 * Holds the login dialogue on the terminal: ask() opens it, writes the introduction, then puts
 * three questions through read_answer(), where anything but a complete line ends the dialogue with
 * false. Typed text is read into wiping buffers; show_error() opens the terminal anew for its
 * message.
 */
#include "vornhalt/auth/terminal_login.h"

#include <cctype>
#include <string>

#include "vornhalt/auth/secure_buffer.h"
#include "vornhalt/port/terminal.h"

namespace VAuth {
namespace {

// Line ends of the window texts ("\r\n") as the terminal's.
std::string terminal_text(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

using Read = port::Terminal::Read;

// Reads one answer into a wiping buffer.
Read read_answer(port::Terminal& t, std::string_view prompt, SecureBuffer& into, bool echo) {
  // Sized in full up front, as read_line() writes into this block directly; its destructor wipes
  // the typed characters.
  SecureBuffer line(SecureBuffer::kMaxLength);
  size_t length = 0;
  const Read r =
      t.read_line(prompt, reinterpret_cast<char*>(line.data()), line.size(), length, echo);
  // Runs for a cancelled read too, so the caller must check the result before using the answer.
  into.assign(line.data(), static_cast<uint32_t>(length));
  return r;
}

}  // namespace

bool TerminalLoginUi::interactive() { return port::Terminal::interactive(); }

bool TerminalLoginUi::ask(const LoginForm& form, LoginAnswer& answer) {
  std::unique_ptr<port::Terminal> t = port::Terminal::open();
  if (!t) return false;
  std::string intro = "\n";
  intro.append(form.title).append("\n").append(form.prompt).append("\n");
  intro.append("Windows user details:\n").append(terminal_text(form.details)).append("\n");
  t->write(intro);

  std::string login_prompt = "Login [";
  login_prompt.append(form.login).append("]: ");
  if (read_answer(*t, login_prompt, answer.login, true) != Read::line) return false;
  // An empty answer here means a bare Enter, since a cancelled read has already returned.
  if (answer.login.empty())
    answer.login.assign(form.login.data(), static_cast<uint32_t>(form.login.size()));

  if (read_answer(*t, "Password: ", answer.password, false) != Read::line) return false;

  SecureBuffer yes_no;
  if (read_answer(*t, "Remember login and password on this machine? [y/N]: ", yes_no, true) !=
      Read::line)
    return false;
  std::string reply(reinterpret_cast<const char*>(yes_no.data()), yes_no.size());
  // The cast keeps a negative char out of tolower(), where it would be undefined. "Y" and "Yes"
  // become accepted replies; an empty one means no.
  for (char& c : reply) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  answer.remember = reply == "y" || reply == "yes";
  return true;
}

void TerminalLoginUi::show_error(std::string_view title, std::string_view text) {
  std::unique_ptr<port::Terminal> t = port::Terminal::open();
  if (!t) return;
  std::string message = "\n";
  message.append(title).append("\n").append(terminal_text(text)).append("\n");
  t->write(message);
}

}  // namespace VAuth
