// The peer's options: the command line first, then the runtime's configuration sources.
//
//   platform_peer [--config=FILE] [--NAME=VALUE | --NAME VALUE ...] [SERVICE ...]
//
// An option's value is the one given on the command line, else the value the
// configuration store holds for that name (the local sources: the override file, the
// registry, the machine file; --config names the machine file, as VCONFIG does), else
// the option's default. So the peer reads the same parameters, under the same names,
// as the programs it serves (a collector listens where monitor_mcast_addr points).
// Words without "--" name the services to run; "--help" asks for the usage text.
// The platform prefix alone also looks at VPREFIX, between the command line and the
// configuration sources (platform_prefix() below).
//
// Thread safety: parsed once on the main thread; afterwards const and readable from
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VPeer {

// An option a service (or the frame) reads, with its default and a line of help.
struct OptionDef {
  const char* name;
  const char* default_value;
  const char* help;
};

// The decimal text of an integer known at compile time: the default of an option that
// repeats one of the runtime's integer parameters (VConfig::defaults) is written as
// kDecimalText<VConfig::defaults::kFinderPort>.data().
template <int32_t V>
inline constexpr auto kDecimalText = [] {
  std::array<char, 12> text{};  // "-2147483648" and its terminator
  int64_t v = V < 0 ? -int64_t{V} : int64_t{V};
  char digits[11];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  size_t at = 0;
  if (V < 0) text[at++] = '-';
  while (n > 0) text[at++] = digits[--n];
  return text;
}();

class Options {
 public:
  Options() = default;

  // Parses argv[1..]. known(name) says whether a name is an option; any other "--name"
  // is an error. On error returns nullopt and sets error.
  template <class Known>
  static std::optional<Options> parse(const std::vector<std::string>& args, Known&& known,
                                      std::string& error);

  // Sets a value as the command line would (tests).
  void set(std::string_view name, std::string_view value);

  std::string text(const OptionDef& option) const;
  int32_t integer(const OptionDef& option) const;
  double number(const OptionDef& option) const;

  // The platform prefix of every service (and of the runtime's packets the services send):
  // --platform_prefix when given, else VPREFIX when set, else the parameter
  // platform_prefix of the configuration sources, else empty.
  std::string platform_prefix() const;

  const std::vector<std::string>& services() const { return services_; }
  bool help() const { return help_; }
  // The value of --config, empty when not given.
  const std::string& config_file() const { return config_file_; }

 private:
  std::map<std::string, std::string, std::less<>> given_;
  std::vector<std::string> services_;
  std::string config_file_;
  bool help_ = false;
};

template <class Known>
std::optional<Options> Options::parse(const std::vector<std::string>& args, Known&& known,
                                      std::string& error) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!a.starts_with("--")) {
      o.services_.emplace_back(a);
      continue;
    }
    a.remove_prefix(2);
    if (a == "help") {
      o.help_ = true;
      continue;
    }
    std::string_view name = a;
    std::string value;
    if (const size_t eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = std::string(a.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      error = "option --" + std::string(name) + " needs a value";
      return std::nullopt;
    }
    if (name == "config") {
      o.config_file_ = value;
    } else if (known(name)) {
      o.given_[std::string(name)] = value;
    } else {
      error = "unknown option --" + std::string(name);
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace VPeer
