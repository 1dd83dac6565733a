/*
 * Gathers parameter names from the caller, both files and the registry key into one sorted set,
 * then looks each up in the store and writes its value and source to a monitor channel. The source
 * lines come before the dump enables that channel, so they appear only if it was already on.
 */
#include "vornhalt/config/dump_parameters.h"

#include <cstdio>

#include "vornhalt/config/config_store.h"
#include "vornhalt/config/parameters.h"
#include "vornhalt/port/registry.h"
#include "vornhalt/util/monitor.h"
#include "vornhalt/util/monitor_registry.h"

namespace VConfig {
namespace {

const char* source_word(int source) {
  switch (source) {
    case kSourceMachine:
      return "machine";
    case kSourceRegistry:
      return "registry";
    case kSourceGlobal:
      return "global";
    case kSourceOverride:
      return "override";
    default:
      return "default";
  }
}

// Settings whose values are secrets: listed by name only.
bool is_secret(const std::string& name) {
  // Takes the name from the declaration, so renaming the parameter there keeps it hidden here.
  return name == params::default_credentials_secret.name();
}

void enable_channel() { VUtil::MonitorRegistry::instance().enable("trace_config_protocol"); }

}  // namespace

void write_parameter_dump(const ConfigStore& store, const std::set<std::string>& names) {
  VUtil::Monitor& out = VUtil::channels::trace_config_protocol();
  if (!store.machine_file().empty())
    VUtil::MonitorLine(out) << "machine source: " << store.machine_file();
  // The key's path is worked out only if the line tests true.
  if (VUtil::MonitorLine line{out})
    line << "registry source: "
         << port::registry_key_file(port::RegistryHive::local_machine, kRegistryConfigKey);
  if (!store.override_file().empty())
    VUtil::MonitorLine(out) << "override source: " << store.override_file();

  std::set<std::string> all = names;
  for (const auto& [name, value] : store.machine_map()) all.insert(name);
  int status = port::registry_enumerate(port::RegistryHive::local_machine, kRegistryConfigKey,
                                        [&](std::string_view name, std::string_view) {
                                          // The empty check must come first, because front() on an
                                          // empty view is undefined.
                                          if (name.empty() || name.front() != '#')
                                            all.insert(std::string(name));
                                        });
  std::printf("%d\n", status);
  std::fflush(stdout);
  for (const auto& [name, value] : store.override_map()) all.insert(name);

  enable_channel();
  VUtil::MonitorLine(out) << "configuration parameters:";
  for (const std::string& name : all) {
    // Declared inside the loop because a failed lookup leaves value unchanged; otherwise an unset
    // name would show the previous one's value.
    std::string value;
    int source = store.lookup(name, value, false);
    // Must follow the lookup, which would overwrite the replacement text.
    if (is_secret(name)) value = "(not shown)";
    VUtil::MonitorLine(out) << "   " << name << " -> " << value << " (" << source_word(source)
                            << ")";
  }
  enable_channel();
  VUtil::MonitorLine(out) << "completed";
}

void dump_parameters(const std::set<std::string>& names) {
  if (params::trace_config_protocol.get_local() == 0) return;
  write_parameter_dump(ConfigStore::instance(), names);
}

}  // namespace VConfig
