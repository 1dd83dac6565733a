/*
 * Hooks configuration into the monitor by installing its setting reader.
 */
#include "vornhalt/config/startup.h"

#include "vornhalt/config/monitor_setting.h"

namespace VConfig {

void startup() { install_monitor_setting_reader(); }

}  // namespace VConfig
