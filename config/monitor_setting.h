// The monitor's reader of "platform_monitor" (string, default empty: the channels to
// switch on, "all" or names separated by ":").
//
// Two declarations of the parameter: the one read at monitor start-up consults the local
// sources only (the configuration server is not asked while the monitor starts); the
// one read by apply_platform_monitor allows the global source.
//
// Thread safety: any thread.
#pragma once

#include <string>

namespace VConfig {

// The value of "platform_monitor" ("" when it has none).
std::string read_monitor_setting(bool local_only);

// Installs read_monitor_setting as the monitor's reader (see config/startup.h).
void install_monitor_setting_reader();

}  // namespace VConfig
