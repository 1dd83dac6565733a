#include "vornhalt/peer/config_server.h"

#include <cstring>
#include <map>
#include <optional>
#include <sstream>

#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/net/network_mode.h"
#include "vornhalt/port/config_file.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VPeer {
namespace {

constexpr uint32_t kMagic = 0x22513192;
constexpr uint32_t kDatagramCapacity = 65459;

std::string text_of(const VIO::InetAddress& a) {
  std::ostringstream s;
  s << a;
  return s.str();
}

}  // namespace

bool read_config_entries(const std::string& path, ConfigEntries& entries) {
  // The ordered map gives both the name order and the single entry per name: finder_port given as
  // 49979 and then 49978 is kept once, as 49978.
  std::map<std::string, std::string> map;
  const bool read =
      port::read_config_file(path, [&](std::string_view name, std::string_view value) {
        map.insert_or_assign(std::string(name), std::string(value));
      });
  // Returning before the assignment leaves the caller's entries as they were when the read fails.
  if (!read) return false;
  entries.assign(map.begin(), map.end());
  return true;
}

bool is_config_request(std::span<const uint8_t> datagram,
                       const uint8_t prefix_field[VConfig::kPrefixFieldSize]) {
  // Guards the indexing and the comparison below. Longer datagrams pass, and their extra bytes are
  // not looked at.
  if (datagram.size() < 4 + VConfig::kPrefixFieldSize) return false;
  // Built from shifts, so the result does not depend on the host's byte order. Widening first
  // keeps a top byte of 0x80 or more out of the sign bit of an int.
  const uint32_t magic = (uint32_t{datagram[0]} << 24) | (uint32_t{datagram[1]} << 16) |
                         (uint32_t{datagram[2]} << 8) | uint32_t{datagram[3]};
  return magic == kMagic &&
         std::memcmp(datagram.data() + 4, prefix_field, VConfig::kPrefixFieldSize) == 0;
}

// An empty map takes 26 bytes: 20 of header, two brackets and the count. Each entry adds 8 bytes
// of lengths plus its name and value. The count goes out before the entries, so a response that is
// cut short still states the full number.
bool write_config_response(VType::MemoryBuffer& buffer,
                           const uint8_t prefix_field[VConfig::kPrefixFieldSize],
                           const ConfigEntries& entries) {
  buffer.set_length(0);
  VType::MemorySink sink(&buffer, false);
  sink.put_uint32(kMagic);
  sink.put_bytes(VConfig::kPrefixFieldSize, prefix_field);
  sink.put_begin();
  sink.put_uint32(static_cast<uint32_t>(entries.size()));
  for (const auto& [name, value] : entries) {
    sink.put_string(name);
    sink.put_string(value);
  }
  sink.put_end();
  return sink.error() == 0;
}

bool ConfigServerSettings::from_options(const Options& options, ConfigServerSettings& settings,
                                        std::string& error) {
  settings.prefix = options.platform_prefix();
  settings.silent_requests = options.integer(kConfigServerSilent);
  settings.broadcast_only = options.integer(kConfigServerBroadcastOnly) != 0;
  const int32_t port = options.integer(kConfigServerPort);
  if (port < 0 || port > 65535) {
    error = "config_server: config_server_port " + std::to_string(port) + " is not a port";
    return false;
  }
  settings.port = static_cast<uint16_t>(port);
  const std::string map = options.text(kConfigServerMap);
  if (!map.empty() && !read_config_entries(map, settings.entries)) {
    error = "config_server: cannot read the map file " + map;
    return false;
  }
  return true;
}

ConfigServer::ConfigServer(const FaultSettings& faults, ConfigServerSettings settings)
    : settings_(std::move(settings)),
      listen_(faults, "config_server"),
      in_(kDatagramCapacity),
      out_(kDatagramCapacity) {
  // Reads the member, since the parameter of nearly the same name has already been moved from.
  VConfig::platform_prefix_field(settings_.prefix, prefix_field_);
  if (settings_.broadcast_only)
    reply_ = std::make_unique<ShimSocket>(faults, "config_server.reply");
}

bool ConfigServer::open() {
  if (!settings_.broadcast_only) return listen_.bind(settings_.port);
  return listen_.socket().bind_address(
      VIO::InetAddress(VIO::loopback_broadcast(), VIO::net_port(settings_.port)));
}

// Asks the socket, not the settings, so that a configured port of 0 yields the port really bound.
uint16_t ConfigServer::port() { return VIO::host_port(listen_.socket().local_address().port); }

std::string ConfigServer::serve(VThread::Time deadline) {
  VIO::InetAddress from;
  in_.set_length(0);
  if (!listen_.receive(in_, from, deadline)) {
    listen_.flush();
    if (reply_) reply_->flush();
    return {};
  }
  // Foreign datagrams return before the counter, so they do not use up the silent requests.
  if (!is_config_request(in_.bytes(), prefix_field_))
    return "config_server: ignored a datagram from " + text_of(from) +
           " (not a request of this platform)";
  // fetch_add returns the old value, so n counts from 1: with silent_requests = 3, requests 1 to 3
  // go unanswered and the fourth is the first to get a reply. Relaxed order is enough because the
  // counters guard no other data.
  const int n = requests_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n <= settings_.silent_requests)
    return "config_server: left request " + std::to_string(n) + " from " + text_of(from) +
           " unanswered";
  // A response that did not fit is still sent, and only the returned line says so.
  const bool whole = write_config_response(out_, prefix_field_, settings_.entries);
  ShimSocket& sender = reply_ ? *reply_ : listen_;
  if (!sender.send(out_, from))
    return "config_server: could not answer " + text_of(from) + " (send error " +
           std::to_string(sender.error()) + ")";
  // Counted only after a successful send, so answered() can stay below requests() through silence
  // or send errors.
  answered_.fetch_add(1, std::memory_order_relaxed);
  return "config_server: answered " + text_of(from) + " with " +
         std::to_string(settings_.entries.size()) + " parameters" +
         (whole ? "" : " (cut short: the map does not fit in one datagram)");
}

int run_config_server(PeerContext& ctx) {
  ConfigServerSettings settings;
  std::string error;
  if (!ConfigServerSettings::from_options(ctx.options(), settings, error)) {
    ctx.diagnostic(error);
    return 1;
  }
  // Both values are copied out now because settings is moved into the server before the message
  // needs them.
  const size_t count = settings.entries.size();
  const bool broadcast_only = settings.broadcast_only;
  ConfigServer server(ctx.faults(), std::move(settings));
  if (!server.open()) {
    ctx.diagnostic("config_server: cannot listen on port " + ctx.options().text(kConfigServerPort));
    return 1;
  }
  ctx.diagnostic("config_server: serving " + std::to_string(count) + " parameter(s) on port " +
                 std::to_string(server.port()) + (broadcast_only ? " (broadcast only)" : ""));
  // Signalled only after the bind, so whoever waits for it can send requests at once.
  ctx.ready();
  while (!ctx.stopping()) {
    // The deadline bounds each wait, so that stopping() is looked at again even when no datagrams
    // come.
    const std::string done = server.serve(ctx.poll_deadline());
    if (!done.empty()) ctx.print(done);
  }
  return 0;
}

namespace {
// The first string is the word that selects this service on the command line, as in platform_peer
// config_server.
const ServiceRegistration registration{{"config_server",
                                        "hands out the global configuration map",
                                        {kConfigServerPort, kConfigServerMap, kConfigServerSilent,
                                         kConfigServerBroadcastOnly, kConfigServerPrefix},
                                        &run_config_server}};
}  // namespace

}  // namespace VPeer
