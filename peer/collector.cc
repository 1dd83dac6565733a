#include "vornhalt/peer/collector.h"

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vornhalt/peer/collector_format.h"
#include "vornhalt/peer/fault_shim.h"
#include "vornhalt/peer/replica_table.h"
#include "vornhalt/peer/service.h"
#include "vornhalt/thread/time.h"

namespace VPeer {
namespace {

std::string text_of(const VIO::InetAddress& a) {
  std::ostringstream s;
  s << a;
  return s.str();
}

template <class Handler>
void receive_loop(PeerContext& ctx, ShimSocket& socket, const char* what, Handler handle) {
  VType::DynamicMemoryBuffer buffer(2048);
  VIO::InetAddress from;
  while (!ctx.stopping()) {
    // A failed receive with error 0 is only the deadline passing, which brings the loop back to
    // the stop check. The handler's span points into the reused buffer and must not be kept.
    if (socket.receive(buffer, from, ctx.poll_deadline())) {
      handle(ctx, buffer.bytes(), from);
    } else if (socket.error() != 0) {
      ctx.diagnostic(std::string("collector: dropped a ") + what +
                     " datagram that could not be read whole (receive error " +
                     std::to_string(socket.error()) + ")");
    }
  }
}

// The socket of one half, listening; nullptr when the port is 0.
std::unique_ptr<ShimSocket> listen(PeerContext& ctx, const char* name, const OptionDef& addr,
                                   const OptionDef& port, std::string& where, bool& failed) {
  // Checked before the cast, which would wrap 70000 to 4464. A null result means switched off,
  // unless failed is set.
  const int32_t p = ctx.options().integer(port);
  if (p <= 0 || p > 65535) return nullptr;
  const VIO::InetAddress group(ctx.options().text(addr), static_cast<uint16_t>(p));
  auto socket = std::make_unique<ShimSocket>(ctx.faults(), name);
  where = text_of(group);
  if (!socket->join(group)) {
    ctx.diagnostic("collector: cannot listen on " + where);
    failed = true;
    return nullptr;
  }
  return socket;
}

}  // namespace

void collect_monitor_datagram(PeerContext& ctx, std::span<const uint8_t> datagram,
                              const VIO::InetAddress& from) {
  std::string_view text;
  std::string error;
  if (!parse_monitor_datagram(datagram, text, error)) {
    ctx.diagnostic("collector: dropped from " + text_of(from) + ": " + error);
    return;
  }
  ctx.print(printable_monitor_text(text));
}

void collect_health_event(PeerContext& ctx, std::span<const uint8_t> datagram,
                          const VIO::InetAddress& from, ReplicaTable* table) {
  std::vector<HealthField> fields;
  std::string error;
  if (!parse_health_event(datagram, fields, error)) {
    ctx.diagnostic("collector: dropped from " + text_of(from) + ": " + error);
    return;
  }
  ctx.print("health from " + text_of(from) + ": " + format_health_fields(fields));
  if (table != nullptr) table->take(fields, VThread::now());
}

int run_collector(PeerContext& ctx) {
  std::string monitor_where;
  std::string health_where;
  bool failed = false;
  auto monitor =
      listen(ctx, "collector.monitor", kMonitorAddr, kMonitorPort, monitor_where, failed);
  auto health = listen(ctx, "collector.health", kHealthAddr, kHealthPort, health_where, failed);
  if (failed) return 1;
  ctx.diagnostic("collector: monitor lines on " + (monitor ? monitor_where : "(off)") +
                 ", health events on " + (health ? health_where : "(off)"));
  ctx.ready();
  std::thread health_thread;
  if (health) {
    health_thread = std::thread([&] {
      ReplicaTable table;
      ReplicaTable* shown = ctx.options().integer(kPlain) != 0 ? nullptr : &table;
      VThread::Time shown_at = VThread::now();
      bool changed = false;
      receive_loop(ctx, *health, "health event",
                   [&](PeerContext& c, std::span<const uint8_t> d, const VIO::InetAddress& f) {
                     const size_t before = table.size();
                     collect_health_event(c, d, f, shown);
                     changed = changed || shown != nullptr;
                     if (!changed || (VThread::now() - shown_at < VThread::from_seconds(1) &&
                                      table.size() == before))
                       return;
                     for (const std::string& line : table.lines(VThread::now()))
                       c.print("replicas: " + line);
                     shown_at = VThread::now();
                     changed = false;
                   });
    });
  }
  if (monitor) receive_loop(ctx, *monitor, "monitor", &collect_monitor_datagram);
  if (health_thread.joinable()) health_thread.join();
  return 0;
}

namespace {
const ServiceRegistration registration{
    {"collector",
     "prints the monitor lines and health events that programs send",
     {kMonitorAddr, kMonitorPort, kHealthAddr, kHealthPort, kPlain},
     &run_collector}};
}  // namespace

}  // namespace VPeer
