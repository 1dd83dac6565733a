// The network monitor output's cost, in one run:
//   network     an enabled monitor line with the network output on, sent as a datagram
//               to the collector's group (a socket of this program has joined it and
//               drains it, as a collector would)
//   no_network  the same line with monitor_no_network set (the output returns at once)
// and where the network line's time goes, each stage alone:
//   format      writing the line's datagram (channel, text, length) into a buffer
//   send        sending that datagram to the group from a socket of its own (the system
//               call, with the kernel's delivery to the joined socket on loopback)
// what is left (network - no_network - format - send) is the output's lock and call.
// Each line goes only to the output under test (a registry of its own). Report only.
// Runs inside the private network namespace. VT_BENCH_QUICK=1 shortens the loops.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "bench_support.h"
#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/net/multicast_monitor_output.h"
#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/port/net_host.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/util/monitor.h"
#include "vornhalt/util/monitor_registry.h"

namespace {

const char* const kHost = "127.0.0.1:49981";

// ns per line for `lines` lines on a channel of its own registry, through an output with
// `settings`.
double time_lines(const VIO::MonitorNetworkSettings& settings, long lines) {
  VUtil::MonitorRegistry registry;
  VIO::MulticastMonitorOutput output(registry, settings);
  VUtil::Monitor channel("udp", registry);
  registry.enable("udp");
  channel << "warm-up\n";  // makes the sender outside the timed loop
  return bench::best_ns_per_op(3, lines, [&](long n) {
    for (long i = 0; i < n; ++i) {
      if (channel.enabled()) {
        const long shown = i;
        channel << "lost contact with " << kHost << " after " << shown << " retries\n";
      }
    }
  });
}

// ns per datagram written, and per datagram sent to `to`, for a line like the timed one.
void time_stages(const VIO::InetAddress& to, long lines, double& format, double& send) {
  VType::DynamicMemoryBuffer buffer(VIO::kMonitorDatagramCapacity);
  const std::string line = std::string("lost contact with ") + kHost + " after 12345 retries\n";
  format = bench::best_ns_per_op(3, lines, [&](long n) {
    for (long i = 0; i < n; ++i) VIO::write_monitor_datagram(buffer, "udp", line);
  });
  VIO::UDPSocket socket(16);
  send = bench::best_ns_per_op(3, lines, [&](long n) {
    for (long i = 0; i < n; ++i) socket.send(buffer, to);
  });
}

}  // namespace

int main() {
  port::require_only_loopback("monitor_network_bench");
  const long lines = bench::quick() ? 20'000L : 200'000L;

  VIO::MonitorNetworkSettings on;  // the default group 239.255.255.254:49979
  VIO::MonitorNetworkSettings off = on;
  off.no_network = true;

  // The collector's side: joined to the group, reading until told to stop.
  VIO::UDPSocket collector(16);
  if (!collector.join(VIO::InetAddress(on.mcast_addr, static_cast<uint16_t>(on.mcast_port)))) {
    std::printf("cannot join the monitor group\n");
    return 1;
  }
  collector.set_buffer_sizes(0, 4 << 20);
  std::atomic<bool> stop{false};
  std::atomic<long> received{0};
  std::thread drain([&] {
    VType::DynamicMemoryBuffer buffer(2048);
    VIO::InetAddress from;
    while (!stop.load(std::memory_order_relaxed)) {
      if (collector.receive(buffer, from, VThread::now() + VThread::from_seconds(0.05)))
        received.fetch_add(1, std::memory_order_relaxed);
    }
  });

  const double network = time_lines(on, lines);
  const double no_network = time_lines(off, lines);
  double format = 0, send = 0;
  time_stages(VIO::InetAddress(on.mcast_addr, static_cast<uint16_t>(on.mcast_port)), lines, format,
              send);
  stop.store(true);
  drain.join();

  std::printf("monitor line with network output: %.1f ns; with monitor_no_network: %.1f ns\n",
              network, no_network);
  std::printf("ratio network/no_network = %.2f (report); datagrams received %ld of %ld\n",
              network / no_network, received.load(), 6 * lines + 1);
  std::printf("network line stages: format %.1f ns, send %.1f ns, lock and call %.1f ns\n", format,
              send, network - no_network - format - send);
  return 0;
}
