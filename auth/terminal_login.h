// The login prompt on the process's terminal (port/terminal.h), for a person running the
// program interactively.
//
// It shows what a login window would: the title, the prompt naming the groups, the
// account details, then asks in turn
//   Login [<default>]:                       an empty answer takes the default
//   Password:                                typed without echo
//   Remember login and password on this machine? [y/N]:    "y" or "yes" ticks it
// End of input (Ctrl-D) or an interrupt (Ctrl-C) at any question is Cancel; the
// terminal's echo is back on by then. An error is shown as its title and text.
// Without a terminal, interactive() is false and nothing is shown.
//
// Thread safety: one login at a time (it runs on the authenticating thread).
#pragma once

#include <string_view>

#include "vornhalt/auth/credential_cache.h"

namespace VAuth {

class TerminalLoginUi final : public LoginUi {
 public:
  bool interactive() override;
  bool ask(const LoginForm& form, LoginAnswer& answer) override;
  void show_error(std::string_view title, std::string_view text) override;
};

}  // namespace VAuth
