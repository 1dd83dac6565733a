#include "vornhalt/util/monitor.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "vornhalt/util/cerr_monitor_output.h"
#include "vornhalt/util/monitor_registry.h"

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
  if (dropped_here()) return *this;
  VThread::ScopedLock hold(lock_);
  manipulator(stream_);
  emit_lines();
  return *this;
}

Monitor& Monitor::operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
  if (dropped_here()) return *this;
  VThread::ScopedLock hold(lock_);
  manipulator(stream_);
  return *this;
}

Monitor& Monitor::operator<<(EndFatal) {
  if (!dropped_here()) {
    VThread::ScopedLock hold(lock_);
    stream_ << '\n';
    emit_lines();
    stream_.flush();
  }
  std::fflush(stderr);
  fatal_exit();
  return *this;
}

namespace {
thread_local const Monitor* emitting = nullptr;
}  // namespace

namespace internal {
const Monitor* emitting_channel() noexcept { return emitting; }
}  // namespace internal

void Monitor::emit_lines() {
  if (stream_.view().find('\n') == std::string_view::npos) return;
  // Take the text out of the stream before dispatching, leaving the stream empty: an
  // output that writes to this very channel (same thread, recursive lock) then works
  // on a stream of its own text only, and its finished lines are dropped without
  // touching the lines still to be dispatched here.
  std::string text(stream_.view());
  stream_.str(std::string());
  struct Emitting {
    const Monitor* was = emitting;
    explicit Emitting(const Monitor* m) { emitting = m; }
    ~Emitting() { emitting = was; }
  } mark(this);
  size_t start = 0;
  for (size_t newline; (newline = text.find('\n', start)) != std::string::npos;
       start = newline + 1) {
    registry_.dispatch(instance_.name, std::string_view(text).substr(start, newline - start));
  }
  // The unfinished line, followed by whatever an output left unfinished meanwhile.
  text.erase(0, start);
  text += stream_.view();
  stream_.str(std::move(text));
  stream_.seekp(0, std::ios_base::end);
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
