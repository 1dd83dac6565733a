// UDP round trip over loopback: one datagram sent and received on one thread, through
// UDPSocket (send, then receive with a deadline) vs a raw sendto/recvfrom loop on plain
// sockets, in the same run. Sizes 64 and 1,400 bytes; goal >= 0.9x the raw rate.
// Each figure is the best of several passes, the two sides taking turns.
// VT_BENCH_QUICK=1 runs short passes. Run inside the private network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bench_support.h"
#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/port/net_host.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"

namespace {

using VIO::InetAddress;
using VIO::UDPSocket;

struct Raw {
  int tx = -1;
  int rx = -1;
  sockaddr_in to{};
};

bool open_raw(Raw& r) {
  r.tx = socket(AF_INET, SOCK_DGRAM, 0);
  r.rx = socket(AF_INET, SOCK_DGRAM, 0);
  if (r.tx < 0 || r.rx < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(r.rx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  socklen_t len = sizeof r.to;
  return getsockname(r.rx, reinterpret_cast<sockaddr*>(&r.to), &len) == 0;
}

// Returns false on the first datagram that does not come back whole.
bool raw_round_trips(Raw& r, const uint8_t* data, uint32_t size, uint8_t* in, long n) {
  for (long i = 0; i < n; ++i) {
    if (sendto(r.tx, data, size, 0, reinterpret_cast<sockaddr*>(&r.to), sizeof r.to) !=
        static_cast<ssize_t>(size))
      return false;
    sockaddr_in from;
    socklen_t len = sizeof from;
    if (recvfrom(r.rx, in, 65536, 0, reinterpret_cast<sockaddr*>(&from), &len) !=
        static_cast<ssize_t>(size))
      return false;
  }
  return true;
}

bool our_round_trips(UDPSocket& tx, UDPSocket& rx, const InetAddress& to,
                     const VType::MemoryBuffer& data, VType::MemoryBuffer& in, long n) {
  InetAddress from;
  for (long i = 0; i < n; ++i) {
    if (!tx.send(data, to)) return false;
    if (!rx.receive(in, from, VThread::now() + VThread::from_seconds(1))) return false;
    if (in.length() != data.length()) return false;
  }
  return true;
}

}  // namespace

int main() {
  port::require_only_loopback("udp_bench");
  const long n = bench::quick() ? 2'000 : 100'000;
  const int passes = bench::quick() ? 2 : 5;

  Raw raw;
  if (!open_raw(raw)) {
    std::fprintf(stderr, "udp_bench: cannot open raw sockets\n");
    return 1;
  }
  UDPSocket tx(16);
  UDPSocket rx(16);
  if (!rx.bind(0)) {
    std::fprintf(stderr, "udp_bench: cannot bind\n");
    return 1;
  }
  const InetAddress to(VIO::ipv4(127, 0, 0, 1), rx.local_address().port);

  static uint8_t raw_in[65536];
  std::printf("UDP round trip over loopback, %ld datagrams per pass, best of %d\n", n, passes);
  for (uint32_t size : {64u, 1400u}) {
    VType::DynamicMemoryBuffer data(size);
    std::memset(data.data(), 0x5a, size);
    data.set_length(size);
    VType::DynamicMemoryBuffer in(65536);
    double ours = 1e300;
    double anchor = 1e300;
    for (int p = 0; p < passes; ++p) {
      bool ok = true;
      anchor = std::min(anchor, bench::seconds([&] {
                          ok = raw_round_trips(raw, data.data(), size, raw_in, n) && ok;
                        }));
      ours = std::min(ours,
                      bench::seconds([&] { ok = our_round_trips(tx, rx, to, data, in, n) && ok; }));
      if (!ok) {
        std::fprintf(stderr, "udp_bench: a datagram was lost or cut\n");
        return 1;
      }
    }
    const double ours_ns = ours * 1e9 / static_cast<double>(n);
    const double anchor_ns = anchor * 1e9 / static_cast<double>(n);
    std::printf(
        "%5u B  UDPSocket %7.0f ns   raw %7.0f ns   ratio udp_round_trip_%u = %.2f "
        "(goal >= 0.9)\n",
        size, ours_ns, anchor_ns, size, anchor_ns / ours_ns);
  }
  close(raw.tx);
  close(raw.rx);
  return 0;
}
