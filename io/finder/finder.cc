#include "vornhalt/io/finder/finder.h"

#include <algorithm>

#include "vornhalt/config/parameters.h"
#include "vornhalt/config/platform_prefix.h"
#include "vornhalt/io/finder/finder_packet.h"
#include "vornhalt/thread/singleton.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"
#include "vornhalt/util/monitor.h"

namespace VIO {

namespace {

using VThread::Time;
using VUtil::channels::advert;

constinit VThread::Singleton<Finder> the_finder;

}  // namespace

std::string finder_full_name(std::string_view prefix, std::string_view name) {
  prefix = prefix.substr(0, std::min(prefix.find('\0'), kFinderPrefixMax));
  std::string full;
  full.reserve(prefix.size() + name.size());
  full.append(prefix);
  full.append(name);
  return full;
}

FinderSettings FinderSettings::from_parameters() {
  using namespace VConfig::params;
  FinderSettings s;
  s.backoff_interval = VThread::from_seconds(finder_backoff_interval.get());
  s.timeout = VThread::from_seconds(finder_timeout.get());
  s.retry_interval = VThread::from_seconds(finder_retry_interval.get());
  const char* group = finder_group.get();
  s.group = InetAddress(group != nullptr ? group : "", static_cast<uint16_t>(finder_port.get()));
  s.proxies = unicast_proxy_addresses(static_cast<uint16_t>(multicast_proxy_port.get()));
  s.prefix = VConfig::platform_prefix();
  return s;
}

Finder::Finder(FinderSettings settings) : settings_(std::move(settings)) {}

Finder& Finder::instance() {
  return the_finder.get([] { return std::make_unique<Finder>(FinderSettings::from_parameters()); });
}

int Finder::min_ttl() const {
  return settings_.min_ttl != 0 ? settings_.min_ttl : VConfig::params::finder_min_ttl.get();
}

int Finder::max_ttl() const {
  return settings_.max_ttl != 0 ? settings_.max_ttl : VConfig::params::finder_max_ttl.get();
}

bool Finder::find(const std::string& name, InetAddress& out, bool use_sender_address) {
  VThread::ScopedLock hold(lock_);
  const std::string full_name = finder_full_name(settings_.prefix, name);
  const bool relay = !settings_.proxies.empty();
  int ttl = min_ttl();
  UDPSocket socket(ttl);
  if (!(relay ? socket.bind(0) : socket.join(settings_.group))) {
    VThread::yield();
    VUtil::MonitorLine line(VUtil::channels::warning());
    if (relay) {
      line << "Finder: failed to bind to a socket";
    } else {
      line << "Finder: failed to bind to " << settings_.group;
    }
    VThread::sleep(VThread::from_seconds(1.0));
    return false;
  }

  const Time start = VThread::now();
  const Time end = start + settings_.timeout;
  VThread::yield();
  std::string received;

  // Another client's search for the same service may already be under way: listen
  // before asking, so that a crowd of clients starting together sends few requests.
  if (!relay) {
    const Time deadline = start + settings_.backoff_interval;
    while (receive(socket, deadline, received, out, use_sender_address)) {
      if (received == full_name) return true;
      if (VThread::now() > deadline) break;
    }
  }

  for (Time cycle_start = start; cycle_start < end;) {
    if (VUtil::MonitorLine line{advert()}) line << "Finder::find sending request for " << full_name;
    size_t count = 1;
    if (!relay) {
      request(socket, full_name, settings_.group, InetAddress{});
    } else {
      const InetAddress reply(host_address_text("localhost"),
                              host_port(socket.local_address().port));
      request(socket, full_name, settings_.group, reply);
      for (const InetAddress& proxy : settings_.proxies) request(socket, full_name, proxy, reply);
      count = settings_.proxies.size() + 1;
    }
    VThread::yield();
    if (VUtil::MonitorLine line{advert()})
      line << "Finder::find receiving responses for " << full_name;

    const Time deadline = cycle_start + settings_.retry_interval;
    for (size_t attempt = 0; attempt < count && VThread::now() < deadline; ++attempt) {
      while (receive(socket, deadline, received, out, use_sender_address)) {
        if (received == full_name) {
          if (VUtil::MonitorLine line{advert()})
            line << "Finder::find success for " << full_name << " at " << out;
          return true;
        }
        if (VThread::now() > deadline) break;
      }
    }

    // Widened in 64 bits: a configured minimum near the integer limit must not wrap.
    ttl = static_cast<int>(std::min<int64_t>(int64_t{2} * ttl, max_ttl()));
    if (VUtil::MonitorLine line{advert()}) line << "Finder::find escalating request ttl to " << ttl;
    socket.set_multicast_ttl(ttl);

    // The socket's wait ends up to a millisecond before the deadline (it counts whole
    // milliseconds); starting the next cycle at the deadline keeps every cycle its
    // full length, so that a search makes timeout / retry_interval cycles and not one
    // more that starts just before the end.
    cycle_start = std::max(VThread::now(), deadline);
  }
  return false;
}

void Finder::request(UDPSocket& socket, const std::string& full_name,
                     const InetAddress& destination, const InetAddress& reply) {
  buffer_.set_length(0);
  VType::MemorySink sink(&buffer_, false);
  put_finder_request(sink, full_name, reply);
  if (VUtil::MonitorLine line{advert()})
    line << "Finder::request " << destination << " protocol " << kFinderProtocol << " id "
         << kFinderRequest << " name " << full_name;
  socket.send(buffer_, destination);
}

bool Finder::receive(UDPSocket& socket, Time deadline, std::string& name, InetAddress& address,
                     bool use_sender) {
  name.clear();
  if (VUtil::MonitorLine line{advert()}) line << "Finder::receive waiting";
  InetAddress from;
  if (!socket.receive(buffer_, from, deadline)) return false;

  VType::MemorySource source(&buffer_, false);
  FinderPacket packet;
  const FinderDatagram what = get_finder_packet(source, packet);
  if (VUtil::MonitorLine line{advert()})
    line << "Finder::receive received protocol " << packet.protocol << " id " << packet.kind;
  if (what != FinderDatagram::kResponse) return true;

  address = packet.address;
  if (use_sender) address.address = from.address;
  name = std::move(packet.name);
  if (VUtil::MonitorLine line{advert()})
    line << "Finder::receive received name " << name << " addr " << address;
  return true;
}

}  // namespace VIO
