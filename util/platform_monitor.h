// The monitor's link to the configuration layer, which sits above it.
//
// The parameter "platform_monitor" (string, default "") names the channels to switch
// on: "all", or channel names separated by ":". The monitor cannot read parameters
// itself, so the configuration layer installs a reader here. With no reader installed
// the parameter reads as empty, and the environment variable VMONITOR decides at start.
//
// Thread safety: every function may be called from any thread. The reader itself must
// be callable from any thread, and may write monitor lines (a channel it creates while
// the monitor starts up picks up the start-up setting once it is applied).
#pragma once

#include <string>

namespace VUtil {

// Returns the value of "platform_monitor". local_only: consult the local sources only
// (true at monitor start-up, before the configuration server may be asked).
using PlatformMonitorReader = std::string (*)(bool local_only);

// Installs (or, with nullptr, removes) the reader.
void set_platform_monitor_reader(PlatformMonitorReader reader);

// The parameter's value through the installed reader; "" when none is installed.
std::string read_platform_monitor(bool local_only);

// Called once by the configuration server source after its first fetch: reads the
// parameter again with every source allowed and applies it ("all" enables all, else
// each ":"-separated name). An empty value changes nothing; VMONITOR is not consulted.
void apply_platform_monitor();

}  // namespace VUtil
