#include "util/monitor.h"

#include <cstdio>
#include <memory>
#include <string>

#include "util/cerr_monitor_output.h"
#include "util/monitor_registry.h"

namespace VUtil {

Monitor::Monitor(std::string_view name) : instance_(name), registry_(MonitorRegistry::instance()) {
  CerrMonitorOutput::instance();
  registry_.register_instance(instance_);
}

Monitor::Monitor(std::string_view name, MonitorRegistry& registry)
    : instance_(name), registry_(registry) {
  registry_.register_instance(instance_);
}

Monitor::~Monitor() { registry_.unregister_instance(instance_); }

Monitor& Monitor::operator<<(std::ostream& (*manipulator)(std::ostream&)) {
  VThread::ScopedLock hold(lock_);
  manipulator(stream_);
  emit_lines();
  return *this;
}

Monitor& Monitor::operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
  VThread::ScopedLock hold(lock_);
  manipulator(stream_);
  return *this;
}

Monitor& Monitor::operator<<(EndFatal) {
  {
    VThread::ScopedLock hold(lock_);
    stream_ << '\n';
    emit_lines();
    stream_.flush();
  }
  std::fflush(stderr);
  fatal_exit();
  return *this;
}

// REQUIRES: lock_ held.
void Monitor::emit_lines() {
  for (;;) {
    std::string_view text = stream_.view();
    size_t newline = text.find('\n');
    if (newline == std::string_view::npos) return;
    // Cut the line off and leave only the rest in the stream before dispatching: an
    // output that writes to this very channel (same thread, recursive lock) then
    // appends to a consistent stream instead of one being taken apart.
    std::string line(text.substr(0, newline));
    stream_.str(std::string(text.substr(newline + 1)));
    stream_.seekp(0, std::ios_base::end);
    registry_.dispatch(instance_.name, line);
  }
}

namespace internal {

constinit VThread::Singleton<Monitor> channel_slots[static_cast<int>(Channel::count)];

namespace {

struct ChannelInfo {
  const char* name;
  bool always_on;
};

constexpr ChannelInfo channel_info[] = {
    {"warning", true},      {"fatal", true},
    {"inheritance", false}, {"tes_client", false},
    {"lock", false},        {"writer_debug", false},
    {"auth", false},        {"advert", false},
    {"client", false},      {"server", false},
    {"srm", false},         {"file", false},
    {"udp", false},         {"inet", false},
    {"lock_debug", false},  {"trace_config_protocol", false},
};
static_assert(std::size(channel_info) == static_cast<size_t>(Channel::count));

}  // namespace

Monitor& create_channel(Channel channel) {
  // The standard-error output first, before this channel's creation is claimed:
  // applying the start-up setting may create channels (this one included) on this
  // thread.
  CerrMonitorOutput::instance();
  const ChannelInfo& info = channel_info[static_cast<int>(channel)];
  return channel_slots[static_cast<int>(channel)].get([&info] {
    auto m = std::make_unique<Monitor>(info.name);
    if (info.always_on) MonitorRegistry::instance().enable(info.name, true);
    return m;
  });
}

}  // namespace internal

}  // namespace VUtil
