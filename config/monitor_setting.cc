/*
 * Serves the monitor's reads of one parameter through two declarations that resolve separately, so
 * a value fixed by an early local-only read does not keep a later read from reaching the global
 * source.
 */
#include "vornhalt/config/monitor_setting.h"

#include "vornhalt/config/parameter.h"
#include "vornhalt/util/platform_monitor.h"

namespace VConfig {
namespace {
constinit StringParameter platform_monitor_at_start{"platform_monitor", ""};
constinit StringParameter platform_monitor_applied{"platform_monitor", ""};
}  // namespace

std::string read_monitor_setting(bool local_only) {
  const char* v =
      local_only ? platform_monitor_at_start.get_local() : platform_monitor_applied.get();
  return v != nullptr ? std::string(v) : std::string();
}

void install_monitor_setting_reader() { VUtil::set_platform_monitor_reader(&read_monitor_setting); }

}  // namespace VConfig
