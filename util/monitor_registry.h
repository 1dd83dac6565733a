// The registry of monitor channels and outputs.
//
// It keeps the enable table (channel name -> flag, so that a channel created later
// starts with the flag its name was given), the registered channel instances, the
// outputs, and the enable-all default. It dispatches finished lines to the outputs.
//
// Dispatch rule: an output that claims a channel receives its lines exclusively; when
// none claims it, every output receives them. A line produced while a line is being
// dispatched (an output writing to a channel) is dropped, so outputs never recurse.
//
// Thread safety: every operation may be called from any thread and runs under the
// registry's recursive lock; lines of all channels reach the outputs one at a time.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "vornhalt/thread/mutex.h"
#include "vornhalt/util/monitor.h"

namespace VUtil {

class MonitorOutput;

class MonitorRegistry {
 public:
  // A registry of one's own (tests). The process uses instance().
  MonitorRegistry();
  ~MonitorRegistry();
  MonitorRegistry(const MonitorRegistry&) = delete;
  MonitorRegistry& operator=(const MonitorRegistry&) = delete;

  // The process-wide registry, created on first use and never destroyed.
  static MonitorRegistry& instance();

  // Gives the instance the flag its name has (or the enable-all default), and records
  // it. REQUIRES: instance stays alive until unregister_instance.
  void register_instance(MonitorInstance& instance);
  void unregister_instance(MonitorInstance& instance);

  // Sets the name's entry in the enable table and the flag of every instance so named.
  // The program only ever passes true: channels are not switched off.
  void enable(std::string_view name, bool value = true);

  // Enables every name in the table, and every channel created from now on.
  void enable_all();

  // Applies a monitor setting: exactly "all" enables all; otherwise each piece between
  // ":" separators names a channel to enable (empty pieces name nothing).
  void apply_setting(std::string_view setting);

  // REQUIRES: output stays alive until remove_output.
  void add_output(MonitorOutput& output);
  void remove_output(MonitorOutput& output);

  void dispatch(std::string_view channel, std::string_view line);

  bool enable_all_default() const;
  // The enable table's value for the name (enable_all_default() when absent).
  bool name_enabled(std::string_view name) const;

 private:
  mutable VThread::RecursiveMutex lock_;
  std::map<std::string, bool, std::less<>> enable_table_;
  std::multimap<std::string, MonitorInstance*, std::less<>> instances_;
  std::set<MonitorOutput*> outputs_;
  bool enable_all_default_ = false;
  bool busy_ = false;
};

// The setting the monitor starts with: the "platform_monitor" value, or, when that is
// empty, the environment variable's value (vmonitor; nullptr when unset).
std::string monitor_start_setting(std::string_view platform_monitor, const char* vmonitor);

}  // namespace VUtil
