/*
 * Keeps the configuration layer's callback in one atomic pointer, through which both read
 * functions reach it.
 */
#include "vornhalt/util/platform_monitor.h"

#include <atomic>

#include "vornhalt/util/monitor_registry.h"

namespace VUtil {
namespace {
std::atomic<PlatformMonitorReader> platform_monitor_reader{nullptr};
}

void set_platform_monitor_reader(PlatformMonitorReader reader) {
  platform_monitor_reader.store(reader, std::memory_order_release);
}

std::string read_platform_monitor(bool local_only) {
  // Loaded once, so a concurrent removal cannot null the pointer between check and call.
  PlatformMonitorReader reader = platform_monitor_reader.load(std::memory_order_acquire);
  return reader != nullptr ? reader(local_only) : std::string();
}

void apply_platform_monitor() {
  std::string setting = read_platform_monitor(false);
  // Also returns here when no reader is installed.
  if (setting.empty()) return;
  MonitorRegistry::instance().apply_setting(setting);
}

}  // namespace VUtil
