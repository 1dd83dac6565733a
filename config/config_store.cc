/*
 * Resolves a parameter name to text by trying the override map, the global hook, the registry and
 * the machine map in turn, and converts that text for the typed getters. The constructor fills
 * both maps and nothing changes them later, while the registry and the global source are asked
 * again by each lookup that gets that far. The getters build on one another: config_bool calls
 * config_int, which calls config_string, which calls lookup.
 */
#include "vornhalt/config/config_store.h"

#include <memory>
#include <optional>

#include "vornhalt/config/conversions.h"
#include "vornhalt/config/global_source.h"
#include "vornhalt/config/installation_directory.h"
#include "vornhalt/config/startup.h"
#include "vornhalt/port/config_file.h"
#include "vornhalt/port/env.h"
#include "vornhalt/port/executable_path.h"
#include "vornhalt/port/registry.h"
#include "vornhalt/thread/singleton.h"

namespace VConfig {
namespace {

bool read_into(const std::string& path, ConfigStore::Map& map) {
  if (path.empty()) return false;
  return port::read_config_file(path, [&](std::string_view name, std::string_view value) {
    // The views are copied into owned strings because the map outlives the callback.
    map.insert_or_assign(std::string(name), std::string(value));
  });
}

bool registry_lookup(std::string_view name, std::string& value) {
  return port::registry_query(port::RegistryHive::local_machine, kRegistryConfigKey, name, value);
}

}  // namespace

ConfigStore::ConfigStore(const std::string& machine_file, const std::string& override_file) {
  startup();
  if (read_into(machine_file, machine_)) machine_file_ = machine_file;
  if (read_into(override_file, override_)) override_file_ = override_file;
}

ConfigStore& ConfigStore::instance() {
  // constinit means the holder needs no run-time initialization, so a static initializer elsewhere
  // can ask for the store at any point during start-up.
  static constinit VThread::Singleton<ConfigStore> the_store;
  return the_store.get([] {
    return std::make_unique<ConfigStore>(default_machine_file(), default_override_file());
  });
}

// Asks the registry directly, since no store exists yet: its constructor needs the path chosen
// here.
std::string ConfigStore::default_machine_file() {
  std::string path;
  if (registry_lookup("platform_config", path)) return path;
  if (std::optional<std::string> v = port::get_env("VCONFIG")) return *v;
  return installation_directory().path + "bin/platform.conf";
}

std::string ConfigStore::default_override_file() {
  std::string exe = port::executable_path();
  if (exe.empty()) return std::string();
  size_t slash = exe.rfind('/');
  // "/opt/app/tool" is cut to "/opt/app", giving "/opt/app/platform.conf".
  if (slash != std::string::npos) exe.resize(slash);
  return exe + "/platform.conf";
}

int ConfigStore::lookup(std::string_view name, std::string& value, bool local_only) const {
  if (auto it = override_.find(name); it != override_.end()) {
    value = it->second;
    return kSourceOverride;
  }
  // Runs after the override check, so an overridden name never waits for the global source, whose
  // first call may block.
  if (!local_only && global_lookup(name, value)) return kSourceGlobal;
  if (registry_lookup(name, value)) return kSourceRegistry;
  if (auto it = machine_.find(name); it != machine_.end()) {
    value = it->second;
    return kSourceMachine;
  }
  return kSourceNone;
}

int ConfigStore::source_of(std::string_view name) const {
  std::string ignored;
  return lookup(name, ignored, false);
}

bool config_string(const ConfigStore& store, std::string_view name, std::string& value,
                   bool local_only) {
  return store.lookup(name, value, local_only) != kSourceNone;
}

bool config_int(const ConfigStore& store, std::string_view name, int32_t& value, bool local_only) {
  std::string text;
  if (!config_string(store, name, text, local_only)) return false;
  value = to_int(text);
  return true;
}

bool config_double(const ConfigStore& store, std::string_view name, double& value,
                   bool local_only) {
  std::string text;
  if (!config_string(store, name, text, local_only)) return false;
  value = to_double(text);
  return true;
}

bool config_bool(const ConfigStore& store, std::string_view name, bool& value, bool local_only) {
  int32_t n = 0;
  if (!config_int(store, name, n, local_only)) return false;
  // The text passes through to_int, so "2" is true, while "0" and even "true", which has no
  // digits, are false.
  value = n != 0;
  return true;
}

}  // namespace VConfig
