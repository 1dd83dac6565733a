// The peer program's commands beside running services:
//
//   platform_peer stored-form USER SALT [sha256|sha1]
//       asks for USER's password (without echo at a terminal, else one line of standard
//       input) and prints the stored form a user table takes for it, "sha256:<64 hex
//       digits>" (the default) or "sha1:<40 hex digits>", made with SALT;
//   platform_peer control [--db_control_port=N] COMMAND [WORD ...]
//       sends the words, joined by spaces, to the database service's control port on
//       loopback (in the namespace the command runs in) and prints the answer.
//
// Thread safety: run on the main thread.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vornhalt/auth/secure_buffer.h"

namespace VPeer {

// The exit status of the command args name (0, 1 when it failed, 2 for a bad command
// line), or nullopt when args[0] names none. `in` gives the password when no terminal
// does.
std::optional<int> run_command(const std::vector<std::string>& args, std::istream& in,
                               std::ostream& out, std::ostream& err);

// The stored form (as in a user table, kind prefix included) of user and password with
// salt, for the SHA-256 variant or the SHA-1 one.
std::string stored_form(std::string_view user, int32_t salt, const VAuth::SecureBuffer& password,
                        bool sha256);

}  // namespace VPeer
