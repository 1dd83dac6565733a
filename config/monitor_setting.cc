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

// The monitor gets its reader for "platform_monitor" before main() runs and before its
// first channel exists. Every program that links the configuration layer keeps this
// object, even one that reads no parameter itself: the layer's link interface names
// this symbol as undefined (see CMakeLists.txt), so the archive member is always pulled.
extern "C" const bool vt_config_monitor_reader_installed =
    (VConfig::install_monitor_setting_reader(), true);
