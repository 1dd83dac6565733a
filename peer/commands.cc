#include "vornhalt/peer/commands.h"

#include <array>
#include <charconv>
#include <memory>

#include "vornhalt/auth/amp_math.h"
#include "vornhalt/peer/db_control.h"
#include "vornhalt/peer/options.h"
#include "vornhalt/port/terminal.h"

namespace VPeer {
namespace {

constexpr OptionDef kControlPort{"db_control_port", "49995", "port of control commands"};

// The password, read without echo from the terminal when there is one, else as one
// line of `in`. False when none came (end of input, an interrupt).
bool read_password(std::istream& in, VAuth::SecureBuffer& password) {
  std::array<char, 1024> line{};
  size_t length = 0;
  bool ok = false;
  if (std::unique_ptr<port::Terminal> terminal = port::Terminal::open()) {
    ok = terminal->read_line("Password: ", line.data(), line.size(), length, false) ==
         port::Terminal::Read::line;
  } else {
    char c = 0;
    while (in.get(c) && c != '\n') {
      if (length < line.size()) line[length++] = c;
    }
    ok = length > 0 || c == '\n';
    if (length > 0 && line[length - 1] == '\r') --length;
  }
  if (ok) password.assign(line.data(), static_cast<uint32_t>(length));
  VAuth::secure_wipe(line.data(), line.size());
  return ok;
}

int stored_form_command(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                        std::ostream& err) {
  const bool kind_given = args.size() == 4;
  int64_t salt = 0;
  const std::string& salt_text = args.size() > 2 ? args[2] : std::string();
  const auto [end, ec] =
      std::from_chars(salt_text.data(), salt_text.data() + salt_text.size(), salt);
  if (args.size() < 3 || args.size() > 4 || ec != std::errc() ||
      end != salt_text.data() + salt_text.size() || salt < INT32_MIN || salt > UINT32_MAX ||
      (kind_given && args[3] != "sha256" && args[3] != "sha1")) {
    err << "usage: platform_peer stored-form USER SALT [sha256|sha1]  (SALT a 32-bit number)\n";
    return 2;
  }
  VAuth::SecureBuffer password;
  if (!read_password(in, password)) {
    err << "platform_peer: no password given\n";
    return 1;
  }
  out << stored_form(args[1], static_cast<int32_t>(static_cast<uint32_t>(salt)), password,
                     !kind_given || args[3] == "sha256")
      << "\n";
  return 0;
}

int control_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string error;
  const std::optional<Options> options = Options::parse(
      std::vector<std::string>(args.begin() + 1, args.end()),
      [](std::string_view name) { return name == kControlPort.name; }, error);
  if (!options || options->services().empty() || options->help()) {
    if (!error.empty()) err << "platform_peer: " << error << "\n";
    err << "usage: platform_peer control [--db_control_port=N] COMMAND [WORD ...]\n";
    return 2;
  }
  std::string command;
  for (const std::string& word : options->services()) {
    if (!command.empty()) command += ' ';
    command += word;
  }
  const int32_t port = options->integer(kControlPort);
  if (port <= 0 || port > 65535) {
    err << "platform_peer: db_control_port " << port << " is not a port\n";
    return 2;
  }
  const std::string answer = db_control(command, static_cast<uint16_t>(port));
  if (answer == "no answer" || answer == "no socket") {
    err << "platform_peer: " << answer << " from the database service on 127.0.0.1:" << port
        << "\n";
    return 1;
  }
  out << answer << "\n";
  return 0;
}

}  // namespace

std::string stored_form(std::string_view user, int32_t salt, const VAuth::SecureBuffer& password,
                        bool sha256) {
  VAuth::Credentials credentials;
  credentials.user.assign(user.data(), static_cast<uint32_t>(user.size()));
  credentials.password = password;
  VAuth::HashInput h;
  VAuth::SecureBuffer stored;
  if (sha256) {
    VAuth::amp2::password_number(h, credentials, salt, &stored);
  } else {
    VAuth::amp1::password_number(h, credentials, salt, &stored);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = sha256 ? "sha256:" : "sha1:";
  for (uint32_t i = 0; i < stored.size(); ++i) {
    text += kDigits[stored.data()[i] >> 4];
    text += kDigits[stored.data()[i] & 15];
  }
  return text;
}

std::optional<int> run_command(const std::vector<std::string>& args, std::istream& in,
                               std::ostream& out, std::ostream& err) {
  if (args.empty()) return std::nullopt;
  if (args[0] == "stored-form") return stored_form_command(args, in, out, err);
  if (args[0] == "control") return control_command(args, out, err);
  return std::nullopt;
}

}  // namespace VPeer
