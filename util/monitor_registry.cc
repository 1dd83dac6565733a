/*
 * Turns channel names into on/off flags and passes finished lines to the outputs. The order of
 * enabling and creating a channel does not matter: enable() leaves a table entry for a later
 * registration, and registration records the instance for a later enable(). dispatch() offers a
 * line to claiming outputs first and to the whole set only if none claimed it. The tables and the
 * output set are touched only under lock_.
 */
#include "vornhalt/util/monitor_registry.h"

#include <vector>

#include "vornhalt/thread/singleton.h"
#include "vornhalt/util/monitor_output.h"

namespace VUtil {

MonitorRegistry::MonitorRegistry() = default;
MonitorRegistry::~MonitorRegistry() = default;

MonitorRegistry& MonitorRegistry::instance() {
  // Never destroyed: channels and outputs may still write while the process exits.
  static constinit VThread::Singleton<MonitorRegistry> registry;
  return registry.get();
}

void MonitorRegistry::register_instance(MonitorInstance& instance) {
  VThread::ScopedLock hold(lock_);
  auto it = enable_table_.find(instance.name);
  // A new name gets an entry even when the default is off, because enable_all() switches on the
  // names it finds in this table; without the entry an existing channel would stay off.
  if (it == enable_table_.end())
    it = enable_table_.emplace(instance.name, enable_all_default_).first;
  instance.enabled.store(it->second, std::memory_order_relaxed);
  instances_.emplace(instance.name, &instance);
}

void MonitorRegistry::unregister_instance(MonitorInstance& instance) {
  VThread::ScopedLock hold(lock_);
  auto [first, last] = instances_.equal_range(instance.name);
  for (auto it = first; it != last; ++it) {
    // Several instances may share a name, so the address decides which one goes.
    if (it->second == &instance) {
      instances_.erase(it);
      return;
    }
  }
}

void MonitorRegistry::enable(std::string_view name, bool value) {
  VThread::ScopedLock hold(lock_);
  auto it = enable_table_.find(name);
  if (it == enable_table_.end()) {
    enable_table_.emplace(std::string(name), value);
  } else {
    it->second = value;
  }
  auto [first, last] = instances_.equal_range(name);
  for (auto i = first; i != last; ++i) i->second->enabled.store(value, std::memory_order_relaxed);
}

void MonitorRegistry::enable_all() {
  VThread::ScopedLock hold(lock_);
  std::vector<std::string> names;
  names.reserve(enable_table_.size());
  for (const auto& entry : enable_table_) names.push_back(entry.first);
  // Each call takes lock_ again, which works only because the lock is recursive.
  for (const auto& name : names) enable(name, true);
  enable_all_default_ = true;
}

void MonitorRegistry::apply_setting(std::string_view setting) {
  if (setting == "all") {
    enable_all();
    return;
  }
  // For "srm::udp" the pieces are "srm", an empty one that is skipped, and "udp", where no colon
  // is left and the loop ends. An empty setting enables nothing.
  while (true) {
    size_t colon = setting.find(':');
    std::string_view piece = setting.substr(0, colon);
    if (!piece.empty()) enable(piece, true);
    if (colon == std::string_view::npos) break;
    setting.remove_prefix(colon + 1);
  }
}

void MonitorRegistry::add_output(MonitorOutput& output) {
  VThread::ScopedLock hold(lock_);
  outputs_.insert(&output);
}

void MonitorRegistry::remove_output(MonitorOutput& output) {
  VThread::ScopedLock hold(lock_);
  outputs_.erase(&output);
}

void MonitorRegistry::dispatch(std::string_view channel, std::string_view line) {
  VThread::ScopedLock hold(lock_);
  // The lock is recursive, so only this thread can find busy_ set: an output is
  // writing to a channel. Its line is dropped rather than fed back into the outputs.
  if (busy_) return;
  busy_ = true;
  // Declared after the lock guard and so destroyed before it: busy_ is false again before another
  // thread can enter, even if an output throws.
  struct ClearBusy {
    bool& busy;
    ~ClearBusy() { busy = false; }
  } clear_busy{busy_};

  bool claimed = false;
  for (MonitorOutput* output : outputs_) {
    // The loop goes on after a claim, so two outputs claiming one channel both get the line.
    if (output->claims_channel(channel)) {
      output->write_line(channel, line);
      claimed = true;
    }
  }
  if (!claimed) {
    for (MonitorOutput* output : outputs_) output->write_line(channel, line);
  }
}

bool MonitorRegistry::enable_all_default() const {
  VThread::ScopedLock hold(lock_);
  return enable_all_default_;
}

bool MonitorRegistry::name_enabled(std::string_view name) const {
  VThread::ScopedLock hold(lock_);
  auto it = enable_table_.find(name);
  return it != enable_table_.end() ? it->second : enable_all_default_;
}

std::string monitor_start_setting(std::string_view platform_monitor, const char* vmonitor) {
  // The null test must come before the return below, since a std::string cannot be built from a
  // null pointer. With "srm" and "all" the result is "srm"; with "" and "all" it is "all".
  if (!platform_monitor.empty() || vmonitor == nullptr) return std::string(platform_monitor);
  return vmonitor;
}

}  // namespace VUtil
