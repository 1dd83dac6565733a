// The request protocol over loopback, each figure beside its anchor in one run:
//   response   a 10 MB response from the peer's request server: throughput against the
//              pacing bound the two sides set (the server's response rate, the client's
//              request rate), and against a raw blast of the same datagrams from one UDP
//              socket to another (no pacing, no protocol; report);
//   round trip a 100-byte request with a 100-byte response against a raw UDP ping-pong
//              of 100-byte datagrams (goal within 2x of the raw round trip);
//   upload     a 1 MB request to a server on this machine, with the local boost: the
//              upload rate against client_max_bytes_per_second x local_mode_boost
//              (goal >= 0.9x).
// VT_BENCH_QUICK=1 runs smaller sizes and fewer repetitions.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "vornhalt/config/parameters.h"
#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/io/rpc/client.h"
#include "vornhalt/io/rpc/send_at_rate.h"
#include "vornhalt/peer/request_server.h"
#include "vornhalt/peer/test_service.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"

namespace {

using VThread::from_seconds;

constexpr double kServerRate = 100e6;

class Served {
 public:
  explicit Served(double rate) : server_(service_, {}, "rpc_bench", settings(rate)) {
    server_.bind(0);
    thread_ = std::thread([this] { server_.run(stop_, from_seconds(0.05)); });
  }
  ~Served() {
    stop_.store(true);
    thread_.join();
  }
  VIO::InetAddress address() const { return server_.address(); }

 private:
  static VPeer::RequestServerSettings settings(double rate) {
    VPeer::RequestServerSettings s;
    s.bytes_per_second = rate;
    return s;
  }
  VPeer::TestService service_;
  VPeer::RequestServer server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One invocation; the response's size, or -1 on failure.
long invoke(VIO::Client& client, const VIO::InetAddress& to, std::vector<uint8_t>& request) {
  VType::ExternalMemoryBuffer b(static_cast<uint32_t>(request.size()), request.data(),
                                static_cast<uint32_t>(request.size()), false);
  auto response = client.invoke(to, b, false);
  if (!response) return -1;
  const uint32_t n = response->available();
  std::vector<uint8_t> out(n);
  if (n > 0) response->get_bytes(n, out.data());
  return n;
}

// Sends `count` datagrams of `size` bytes as fast as the socket takes them; returns the
// seconds until the last one arrived (or the receiver gave up) and the count received.
std::pair<double, uint32_t> raw_blast(uint32_t count, uint32_t size) {
  VIO::UDPSocket receiver(16);
  receiver.bind(0);
  const VIO::InetAddress to{VIO::ipv4(127, 0, 0, 1), receiver.local_address().port};
  std::atomic<uint32_t> received{0};
  std::atomic<bool> ready{false};
  bench::Clock::time_point last;
  std::thread rx([&] {
    VType::DynamicMemoryBuffer buffer(65536);
    VIO::InetAddress from;
    ready = true;
    while (received < count && receiver.receive(buffer, from, VThread::now() + from_seconds(0.2))) {
      ++received;
      last = bench::Clock::now();
    }
  });
  while (!ready) std::this_thread::yield();
  VIO::UDPSocket sender(16);
  VType::DynamicMemoryBuffer datagram(size);
  datagram.set_length(size);
  const auto start = bench::Clock::now();
  for (uint32_t i = 0; i < count; ++i) sender.send(datagram, to);
  rx.join();
  return {received == 0 ? 0 : std::chrono::duration<double>(last - start).count(), received};
}

// Mean seconds of a 100-byte ping-pong over `rounds` rounds.
double raw_ping_pong(int rounds) {
  VIO::UDPSocket echo(16);
  echo.bind(0);
  const VIO::InetAddress to{VIO::ipv4(127, 0, 0, 1), echo.local_address().port};
  std::atomic<bool> stop{false};
  std::thread rx([&] {
    VType::DynamicMemoryBuffer buffer(65536);
    VIO::InetAddress from;
    while (!stop) {
      if (echo.receive(buffer, from, VThread::now() + from_seconds(0.05))) echo.send(buffer, from);
    }
  });
  VIO::UDPSocket client(16);
  VType::DynamicMemoryBuffer ping(100);
  ping.set_length(100);
  VType::DynamicMemoryBuffer pong(65536);
  VIO::InetAddress from;
  double best = 1e30;
  for (int rep = 0; rep < 3; ++rep) {
    const double s = bench::seconds([&] {
      for (int i = 0; i < rounds; ++i) {
        client.send(ping, to);
        client.receive(pong, from, VThread::now() + from_seconds(1));
      }
    });
    best = std::min(best, s / rounds);
  }
  stop = true;
  rx.join();
  return best;
}

}  // namespace

int main() {
  const bool quick = bench::quick();
  const int reps = quick ? 1 : 3;

  // --- 10 MB response ---
  {
    VIO::TEST_reset_local_boost(false);  // normal parts both ways
    const uint32_t bytes = quick ? (2u << 20) : (10u << 20);
    Served served(kServerRate);
    VIO::Client client(from_seconds(0.05), 10, from_seconds(60));
    std::vector<uint8_t> request = VPeer::TestService::bytes_request(bytes);
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
      long got = 0;
      const double s = bench::seconds([&] { got = invoke(client, served.address(), request); });
      if (got != static_cast<long>(bytes)) std::printf("response: invocation failed\n");
      best = std::min(best, s);
    }
    const uint32_t parts = (bytes + 1391) / 1392;
    const auto [raw_s, raw_n] = raw_blast(parts, 1392 + 35);
    const double ours = bytes / best;
    const double raw = raw_n == 0 ? 0 : raw_n * 1392.0 / raw_s;
    std::printf(
        "response %u bytes: %.1f MB/s; pacing bound %.1f MB/s (server), client request rate "
        "%.1f MB/s; ratio to bound %.2f\n",
        bytes, ours / 1e6, kServerRate / 1e6,
        VConfig::params::client_max_bytes_per_second.get() / 1e6, ours / kServerRate);
    std::printf("response raw blast: %.1f MB/s (%u of %u datagrams arrived); ratio %.2f\n",
                raw / 1e6, raw_n, parts, raw > 0 ? ours / raw : 0.0);
  }

  // --- 100-byte round trip ---
  {
    VIO::TEST_reset_local_boost(true);
    Served served(kServerRate);
    VIO::Client client(from_seconds(0.05), 10, from_seconds(60));
    std::vector<uint8_t> request = VPeer::TestService::echo_request(std::vector<uint8_t>(99, 7));
    const int rounds = quick ? 200 : 2000;
    invoke(client, served.address(), request);  // opens the socket
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
      const double s = bench::seconds([&] {
        for (int i = 0; i < rounds; ++i) invoke(client, served.address(), request);
      });
      best = std::min(best, s / rounds);
    }
    const double raw = raw_ping_pong(rounds);
    std::printf(
        "round trip 100 bytes: %.1f us; raw UDP ping-pong %.1f us; ratio %.2f (goal <= 2)\n",
        best * 1e6, raw * 1e6, best / raw);
  }

  // --- 1 MB upload with the local boost ---
  {
    VIO::TEST_reset_local_boost(true);
    Served served(kServerRate);
    VIO::Client client(from_seconds(0.05), 10, from_seconds(60));
    std::vector<uint8_t> request(1u << 20, 'X');  // unknown operation: empty response
    const double paced =
        VConfig::params::client_max_bytes_per_second.get() * VIO::local_boost_factor();
    invoke(client, served.address(), request);
    double best = 1e30;
    for (int r = 0; r < (quick ? 2 : 10); ++r) {
      long got = 0;
      const double s = bench::seconds([&] { got = invoke(client, served.address(), request); });
      if (got < 0) std::printf("upload: invocation failed\n");
      best = std::min(best, s);
    }
    const double ours = request.size() / best;
    std::printf("upload 1 MB local: %.1f MB/s; paced rate %.1f MB/s; ratio %.2f (goal >= 0.9)\n",
                ours / 1e6, paced / 1e6, ours / paced);
  }
  return 0;
}
