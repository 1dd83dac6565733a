// The platform's installation directory.
//
// The registry value "installation_directory" under the machine hive's key
// kInstallationKey; when the key or the value is missing, the built-in default
// kDefaultInstallationDirectory. The text is expected to end with "/": file names are
// appended to it without a separator.
//
// Thread safety: any thread; determined once, on first use, and kept for the life of
// the process.
#pragma once

#include <string>

namespace VConfig {

inline constexpr const char* kInstallationKey = "Software\\Vornhalt 3";
inline constexpr const char* kDefaultInstallationDirectory = "/opt/Vornhalt 3/";

struct InstallationDirectory {
  std::string path;
  bool is_default = false;  // true when the built-in default is in use
};

// Reads the registry now (no caching); used by the singleton below and by tests.
InstallationDirectory read_installation_directory();

// The process-wide value, read on first use.
const InstallationDirectory& installation_directory();

}  // namespace VConfig
