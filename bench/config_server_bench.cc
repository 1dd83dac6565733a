// Time from the first global lookup to the map loaded, per method, against the peer's
// configuration server on loopback (in this process, a port of its own), beside one
// bare request/response round trip to the same server as the anchor.
//
//   localhost   answered by the first exchange: one round trip;
//   DNS         the name is a dotted quad (127.0.0.2), so the lookup costs no resolver;
//   cluster     server_unicast_addresses set; 127.0.0.1 stays silent once, so the
//               cluster is asked after that exchange's time-out;
//   broadcast   the server listens on the broadcast address only, so the localhost
//               exchange waits out its time-out first.
// The time-out of the first attempt is 0.1 s, which dominates the last two.
// A 50-entry map. VT_BENCH_QUICK=1 runs a few loads per method. Run inside the private
// network namespace.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "vornhalt/io/global/global_configuration.h"
#include "vornhalt/io/net/network_mode.h"
#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/peer/config_server.h"
#include "vornhalt/port/net_host.h"
#include "vornhalt/thread/rwlock.h"
#include "vornhalt/thread/time.h"

namespace {

using VIO::ConfigMap;
using VIO::FetchSettings;
using VIO::GlobalConfiguration;

VPeer::ConfigEntries sample_map() {
  VPeer::ConfigEntries e;
  for (int i = 0; i < 50; ++i)
    e.emplace_back("parameter_" + std::to_string(i), "value of parameter " + std::to_string(i));
  return e;
}

class Server {
 public:
  explicit Server(bool broadcast_only) {
    VPeer::ConfigServerSettings s;
    s.prefix = "bench";
    s.entries = sample_map();
    s.broadcast_only = broadcast_only;
    s.port = 0;
    server_ = std::make_unique<VPeer::ConfigServer>(VPeer::FaultSettings{}, s);
    ok_ = server_->open();
    port_ = server_->port();  // before the socket belongs to the serving thread
    thread_ = std::thread([this] {
      while (!stop_.load()) server_->serve(VThread::now() + VThread::from_seconds(0.05));
    });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<VPeer::ConfigServer> server_;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Figures {
  double best_us = 0;
  double median_us = 0;
};

Figures summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us.front(), us[us.size() / 2]};
}

// Loads of fresh global states; each one's first lookup fetches the map.
Figures time_loads(const FetchSettings& settings, int loads) {
  std::vector<double> us;
  for (int i = 0; i < loads; ++i) {
    GlobalConfiguration::Options o;
    o.settings = settings;
    GlobalConfiguration state(o);
    std::string value;
    const double s = bench::seconds([&] { state.lookup("parameter_7", value); });
    if (value != "value of parameter 7") {
      std::fprintf(stderr, "config_server_bench: the map did not arrive\n");
      std::exit(1);
    }
    us.push_back(s * 1e6);
  }
  VThread::scheduling_reporter = nullptr;
  VThread::set_rwlock_error_reporter(nullptr);
  return summarise(us);
}

// One request and its response on a bare socket.
Figures time_round_trips(uint16_t port, int n) {
  VIO::UDPSocket socket(16);
  socket.bind(0);
  uint8_t field[VConfig::kPrefixFieldSize];
  VConfig::platform_prefix_field("bench", field);
  VType::InternalMemoryBuffer request(64);
  VIO::write_config_request(request, field);
  VType::InternalMemoryBuffer response(VIO::kConfigDatagramCapacity);
  const VIO::InetAddress to(VIO::ipv4(127, 0, 0, 1), VIO::net_port(port));
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    VIO::InetAddress from;
    const double s = bench::seconds([&] {
      socket.send(request, to);
      socket.receive(response, from, VThread::now() + VThread::from_seconds(2));
    });
    us.push_back(s * 1e6);
  }
  return summarise(us);
}

FetchSettings settings_for(uint16_t port) {
  FetchSettings s;
  s.port = port;
  s.prefix = "bench";
  s.disable_dns = true;
  s.adapters = VIO::configuration_adapters();
  return s;
}

}  // namespace

int main() {
  port::require_only_loopback("config_server_bench");
  VIO::network_startup();  // before the server threads
  const int loads = bench::quick() ? 3 : 30;
  const int slow_loads = bench::quick() ? 1 : 5;

  Server plain(false);
  Server broadcast(true);
  if (!plain.ok() || !broadcast.ok()) {
    std::fprintf(stderr, "config_server_bench: cannot open the servers\n");
    return 1;
  }
  const Figures anchor = time_round_trips(plain.port(), loads * 10);

  const Figures localhost = time_loads(settings_for(plain.port()), loads);
  FetchSettings dns = settings_for(plain.port());
  dns.disable_dns = false;
  dns.dns_name = "127.0.0.2";
  const Figures by_dns = time_loads(dns, loads);

  // The cluster: a server that leaves the localhost request unanswered, reached as
  // 127.0.0.3.
  VPeer::ConfigServerSettings quiet;
  quiet.prefix = "bench";
  quiet.entries = sample_map();
  quiet.port = 0;
  quiet.silent_requests = 1;
  std::vector<double> cluster_us;
  for (int i = 0; i < slow_loads; ++i) {
    VPeer::ConfigServer server(VPeer::FaultSettings{}, quiet);
    server.open();
    const uint16_t port = server.port();
    std::atomic<bool> stop{false};
    std::thread serving([&] {
      while (!stop.load()) server.serve(VThread::now() + VThread::from_seconds(0.05));
    });
    FetchSettings c = settings_for(port);
    c.cluster = true;
    c.cluster_servers = {VIO::InetAddress(VIO::ipv4(127, 0, 0, 3), VIO::net_port(port))};
    cluster_us.push_back(time_loads(c, 1).best_us);
    stop = true;
    serving.join();
  }
  const Figures cluster = summarise(cluster_us);
  const Figures by_broadcast = time_loads(settings_for(broadcast.port()), slow_loads);

  std::printf(
      "config_server_bench: first global lookup to map loaded (50 entries), microseconds\n");
  std::printf("  %-34s %10s %10s %10s\n", "", "best", "median", "x anchor");
  auto row = [&](const char* what, const Figures& f) {
    std::printf("  %-34s %10.1f %10.1f %10.2f\n", what, f.best_us, f.median_us,
                f.median_us / anchor.median_us);
  };
  row("anchor: one bare round trip", anchor);
  row("localhost", localhost);
  row("DNS (dotted-quad name)", by_dns);
  row("cluster (after localhost time-out)", cluster);
  row("broadcast (after localhost time-out)", by_broadcast);
  return 0;
}
