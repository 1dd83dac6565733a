// The configuration store: where a parameter's value comes from.
//
// A name is looked up in four sources, the first that holds it winning:
//   4 override  the file "platform.conf" in the folder of the running executable;
//   3 global    the platform's configuration server (config/global_source.h), skipped
//               by a local-only lookup;
//   2 registry  the value of that name under the registry key kRegistryConfigKey of the
//               machine hive (port/registry.h), read afresh at every lookup;
//   1 machine   the machine file: the registry value "platform_config" under the same
//               key, else the environment variable VCONFIG, else the installation
//               directory followed by "bin/platform.conf".
// A name found nowhere is not found (source 0), and the caller keeps its default.
// Names in the files match exactly; registry value names without regard to case.
//
// Both files are read once, when the store is created (the file form is described in
// port/config_file.h; a later line for a name replaces an earlier one). A file that
// cannot be opened contributes nothing and its path is not kept.
//
// Thread safety: the maps are written only by the constructor, so every lookup may run
// on any thread without a lock. The process store is created on first use.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace VConfig {

inline constexpr const char* kRegistryConfigKey = "Software\\Vornhalt 2.1\\Platform\\Config";

enum Source : int {
  kSourceNone = 0,
  kSourceMachine = 1,
  kSourceRegistry = 2,
  kSourceGlobal = 3,
  kSourceOverride = 4
};

class ConfigStore {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  // Reads the machine file and the override file at the given paths (an empty path is
  // not read).
  ConfigStore(const std::string& machine_file, const std::string& override_file);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // The process store, created on first use with default_machine_file() and
  // default_override_file(); never destroyed.
  static ConfigStore& instance();

  // The machine file the process store reads (see above).
  static std::string default_machine_file();
  // The folder of the executable followed by "/platform.conf"; empty when the
  // executable's path is unknown.
  static std::string default_override_file();

  // Looks name up; on success sets value and returns the source (1 to 4), else returns
  // kSourceNone and leaves value unchanged. local_only skips the global source.
  int lookup(std::string_view name, std::string& value, bool local_only) const;

  // Which source would supply name (global source allowed), without changing anything.
  int source_of(std::string_view name) const;

  // The paths of the files that were read; empty for a file that was not.
  const std::string& machine_file() const { return machine_file_; }
  const std::string& override_file() const { return override_file_; }
  const Map& machine_map() const { return machine_; }
  const Map& override_map() const { return override_; }

 private:
  Map machine_;
  std::string machine_file_;
  Map override_;
  std::string override_file_;
};

// The typed getters. Each looks name up in store and, when some source holds it,
// converts the text into value and returns true; otherwise leaves value as it was (the
// default) and returns false.
// config_int converts as to_int (config/conversions.h): "12abc" gives 12, "abc" gives 0
// (and the name still counts as found). config_double as to_double. config_bool is
// config_int, any non-zero number being true. config_string gives the text itself.
bool config_int(const ConfigStore& store, std::string_view name, int32_t& value, bool local_only);
bool config_double(const ConfigStore& store, std::string_view name, double& value, bool local_only);
bool config_bool(const ConfigStore& store, std::string_view name, bool& value, bool local_only);
bool config_string(const ConfigStore& store, std::string_view name, std::string& value,
                   bool local_only);

}  // namespace VConfig
