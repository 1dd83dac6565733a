#include "vornhalt/peer/finder_responder.h"

#include <algorithm>
#include <mutex>
#include <sstream>
#include <thread>

#include "vornhalt/io/finder/finder.h"
#include "vornhalt/io/finder/finder_packet.h"
#include "vornhalt/peer/collector_format.h"
#include "vornhalt/peer/fault_shim.h"
#include "vornhalt/peer/service.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VPeer {
namespace {

using VIO::InetAddress;
using VThread::Time;

struct Advertised {
  std::mutex mutex;
  std::map<std::string, uint16_t> services;
};

// Created on first use and never destroyed, so threads still running while the process exits can
// go on using the table and its mutex.
Advertised& advertised() {
  static auto* a = new Advertised();
  return *a;
}

std::string text_of(const InetAddress& a) {
  std::ostringstream s;
  s << a;
  return s.str();
}

// "NAME=PORT,NAME=PORT"; items without "=" or with a port outside 1..65535 are skipped.
std::map<std::string, uint16_t> parse_services(const std::string& text) {
  std::map<std::string, uint16_t> services;
  size_t start = 0;
  // An empty text or a trailing comma yields one empty item, which is skipped; start then passes
  // the end and the loop stops.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    // The last = separates name and port, so a=b=5 gives the name a=b and port 5. An item with
    // nothing before the = is skipped.
    const size_t eq = item.rfind('=');
    if (eq != std::string::npos && eq > 0) {
      const long port = std::strtol(item.c_str() + eq + 1, nullptr, 10);
      // strtol gives 0 when no number follows, which the range check rejects. When a name is
      // repeated, the last valid entry wins.
      if (port > 0 && port <= 65535) services[item.substr(0, eq)] = static_cast<uint16_t>(port);
    }
    start = end + 1;
  }
  return services;
}

// Returns true only for a request, and callers use the packet only then; what receives the kind of
// any datagram.
bool read_packet(std::span<const uint8_t> datagram, VIO::FinderPacket& packet,
                 VIO::FinderDatagram& what) {
  // The source only reads; the buffer does not own the bytes.
  VType::ExternalMemoryBuffer buffer(static_cast<uint32_t>(datagram.size()),
                                     const_cast<uint8_t*>(datagram.data()),
                                     static_cast<uint32_t>(datagram.size()), false);
  VType::MemorySource source(&buffer, false);
  what = VIO::get_finder_packet(source, packet);
  return what == VIO::FinderDatagram::kRequest;
}

template <class Write>
std::vector<uint8_t> encoded(Write&& write) {
  VType::DynamicMemoryBuffer buffer(64);
  VType::MemorySink sink(&buffer, false);
  write(sink);
  // The bytes are copied out because the buffer ends with this function.
  return std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.length());
}

}  // namespace

void advertise_service(const std::string& name, uint16_t port) {
  Advertised& a = advertised();
  std::lock_guard<std::mutex> hold(a.mutex);
  // Advertising a name again replaces its port. The table is consulted for every request, so the
  // change applies from the next one.
  a.services[name] = port;
}

FinderResponder::Config FinderResponder::Config::from_options(const Options& options) {
  Config c;
  c.prefix = options.platform_prefix();
  c.services = parse_services(options.text(kFinderServices));
  c.group =
      InetAddress(options.text(kFinderGroup), static_cast<uint16_t>(options.integer(kFinderPort)));
  c.service_host = InetAddress(options.text(kFinderServiceHost), 0).address;
  c.silent = options.integer(kFinderSilent) != 0;
  c.answer_from = options.integer(kFinderAnswerFrom);
  c.first_answer_name = options.text(kFinderFirstAnswerName);
  c.advertise_any = options.integer(kFinderAdvertiseAny) != 0;
  c.answer_delay = VThread::from_seconds(options.number(kFinderAnswerDelay));
  return c;
}

FinderResponder::FinderResponder(Config config) : config_(std::move(config)) {}

std::optional<uint16_t> FinderResponder::served(const std::string& full_name) const {
  // Building a full name from an empty service name gives the prefix in the form requests carry
  // it, cut included. With prefix pfx, pfxsvc is looked up as svc, while a bare svc does not
  // match.
  const std::string prefix = VIO::finder_full_name(config_.prefix, "");
  if (full_name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::string name = full_name.substr(prefix.size());
  // Configured services take precedence over advertised ones of the same name. They never change
  // after construction, so the lock is needed only for the shared table.
  if (auto it = config_.services.find(name); it != config_.services.end()) return it->second;
  Advertised& a = advertised();
  std::lock_guard<std::mutex> hold(a.mutex);
  if (auto it = a.services.find(name); it != a.services.end()) return it->second;
  return std::nullopt;
}

std::vector<FinderResponder::Outgoing> FinderResponder::on_datagram(
    std::span<const uint8_t> datagram, const InetAddress& from, Time now) {
  VIO::FinderPacket request;
  VIO::FinderDatagram what;
  if (!read_packet(datagram, request, what)) return {};
  const std::optional<uint16_t> port = served(request.name);
  if (!port) return {};
  // Requests are counted per full name, and only for served names, so unknown names do not grow
  // the map. With answer_from 2 the first request counts 1 and gets nothing, the second is
  // answered.
  const int32_t seen = ++requests_[request.name];
  if (config_.silent || seen < config_.answer_from) return {};

  InetAddress to = config_.group;
  if (request.has_address && !request.address.is_zero()) {
    to = request.address;
    // A reply address with a port but no host keeps its port and takes the sender's host.
    if (to.address == 0) to.address = from.address;
  }
  // Service ports are kept in host order and converted here; service_host is already in network
  // order.
  const InetAddress service(config_.advertise_any ? 0 : config_.service_host, VIO::net_port(*port));
  std::vector<Outgoing> out;
  const Time due = now + config_.answer_delay;
  // This happens once in the responder's lifetime, not once per name. Silent or too early requests
  // have returned above, so they do not use it up.
  if (!answered_ && !config_.first_answer_name.empty()) {
    out.push_back({encoded([&](VType::Sink& s) {
                     VIO::put_finder_response(s, config_.first_answer_name, service);
                   }),
                   to, due, config_.first_answer_name});
  }
  answered_ = true;
  // Pushed after the extra response with the same due time; the sending loop keeps list order, so
  // the real answer leaves second.
  out.push_back(
      {encoded([&](VType::Sink& s) { VIO::put_finder_response(s, request.name, service); }), to,
       due, request.name});
  return out;
}

// Unlike on_datagram, this checks neither prefix nor service: every request is forwarded under its
// own name.
std::optional<FinderResponder::Outgoing> FinderResponder::relay(std::span<const uint8_t> datagram,
                                                                const InetAddress& from,
                                                                const InetAddress& group) {
  VIO::FinderPacket request;
  VIO::FinderDatagram what;
  if (!read_packet(datagram, request, what)) return std::nullopt;
  // The requester may not know its own address (its host name resolving to loopback
  // only); the relay saw where the request came from.
  InetAddress reply = request.has_address ? request.address : InetAddress{};
  // Without a usable reply address the sender's host and port are taken together; with only the
  // host missing, the next step fills it in and keeps the port. The forward thus names the
  // requester, and the answer goes there instead of to the group.
  if (reply.is_zero()) reply = from;
  if (reply.address == 0) reply.address = from.address;
  return Outgoing{encoded([&](VType::Sink& s) { VIO::put_finder_request(s, request.name, reply); }),
                  group, 0, request.name};
}

namespace {

// The buffer borrows the bytes of o for the length of the call; a datagram the shim holds back has
// its own copy.
void send(ShimSocket& socket, const FinderResponder::Outgoing& o) {
  VType::ExternalMemoryBuffer buffer(static_cast<uint32_t>(o.bytes.size()),
                                     const_cast<uint8_t*>(o.bytes.data()),
                                     static_cast<uint32_t>(o.bytes.size()), false);
  socket.send(buffer, o.to);
}

void relay_loop(PeerContext& ctx, ShimSocket& socket, const InetAddress& group) {
  VType::DynamicMemoryBuffer buffer(2048);
  InetAddress from;
  while (!ctx.stopping()) {
    // The poll deadline bounds the wait, so a stop request is noticed even when nothing arrives.
    if (!socket.receive(buffer, from, ctx.poll_deadline())) continue;
    if (auto forward = FinderResponder::relay(buffer.bytes(), from, group)) {
      ctx.print("finder: relayed " + printable_text(forward->name) + " from " + text_of(from));
      send(socket, *forward);
    }
  }
}

}  // namespace

int run_finder_responder(PeerContext& ctx) {
  FinderResponder responder(FinderResponder::Config::from_options(ctx.options()));
  const InetAddress group = responder.config().group;
  ShimSocket socket(ctx.faults(), "finder_responder.group");
  if (!socket.join(group)) {
    ctx.diagnostic("finder_responder: cannot listen on " + text_of(group));
    return 1;
  }
  std::unique_ptr<ShimSocket> relay;
  if (ctx.options().integer(kFinderRelay) != 0) {
    const int32_t port = ctx.options().integer(kMulticastProxyPort);
    relay = std::make_unique<ShimSocket>(ctx.faults(), "finder_responder.relay");
    // The range is checked before the cast could wrap the value. The default of 0 is refused, so
    // the relay needs an explicit port.
    if (port <= 0 || port > 65535 || !relay->bind(static_cast<uint16_t>(port))) {
      ctx.diagnostic("finder_responder: cannot relay on port " + std::to_string(port));
      return 1;
    }
  }
  ctx.diagnostic("finder_responder: answering on " + text_of(group) +
                 (relay ? ", relaying from port " +
                              std::to_string(VIO::host_port(relay->socket().local_address().port))
                        : std::string()));
  // Readiness is reported only after every socket is set up, so a request sent from then on finds
  // the group joined and the relay port bound.
  ctx.ready();
  std::thread relay_thread;
  if (relay) relay_thread = std::thread([&] { relay_loop(ctx, *relay, group); });

  std::vector<FinderResponder::Outgoing> pending;  // answers waiting for their time
  VType::DynamicMemoryBuffer buffer(2048);
  InetAddress from;
  while (!ctx.stopping()) {
    Time deadline = ctx.poll_deadline();
    // The wait ends at the earliest due answer, so a delayed answer does not have to wait for the
    // next datagram or poll.
    for (const auto& o : pending) deadline = std::min(deadline, o.due);
    if (socket.receive(buffer, from, deadline)) {
      VIO::FinderPacket packet;
      VIO::FinderDatagram what;
      // Requests are printed whether or not they will be answered, including those for names not
      // served here.
      if (read_packet(buffer.bytes(), packet, what))
        ctx.print("finder: request for " + printable_text(packet.name) + " from " + text_of(from));
      for (auto& o : responder.on_datagram(buffer.bytes(), from, VThread::now()))
        pending.push_back(std::move(o));
    }
    // Read after the new answers were queued, so one without a delay can leave in this same pass.
    // The pass also runs when the receive timed out, which is how delayed answers get sent.
    const Time now = VThread::now();
    // In order of arrival: answers due together leave in the order they were made.
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      send(socket, *it);
      ctx.print("finder: answered " + printable_text(it->name) + " to " + text_of(it->to));
      it = pending.erase(it);
    }
  }
  // The thread uses ctx, relay and group by reference, so it must end before they go out of scope.
  // Answers still pending at a stop are discarded.
  if (relay_thread.joinable()) relay_thread.join();
  return 0;
}

namespace {
// The list holds the options that from_options and run_finder_responder read; keep it in step with
// them.
const ServiceRegistration registration{
    {"finder_responder",
     "answers finder requests for the services the peer stands in for",
     {kFinderGroup, kFinderPort, kFinderServices, kFinderPrefix, kFinderServiceHost, kFinderSilent,
      kFinderAnswerFrom, kFinderFirstAnswerName, kFinderAdvertiseAny, kFinderAnswerDelay,
      kFinderRelay, kMulticastProxyPort},
     &run_finder_responder}};
}  // namespace

}  // namespace VPeer
