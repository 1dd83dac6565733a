// Reliable multicast reception over loopback, in the private network namespace:
//   in_order   1,000-byte DATA packets delivered in order by an SRMReceiver (its own
//              socket, worker and callback) vs a raw UDP receive loop over the same
//              datagrams from the same sender (goal >= 0.7x its rate). The sender keeps
//              at most kInFlight packets ahead of what was received, so that neither
//              side loses any to a full socket buffer.
//   lossy      the same packets from the peer's sender with 5% of its datagrams (and of
//              the NAKs it receives) dropped, up to kLossyInFlight ahead: the delivery
//              rate, and the repair latency from the first NAK that asked for a packet
//              to its delivery (median and 99th percentile); a lost repair waits for
//              the receiver's next tick (0.2 s)
//   large      1 MB messages reassembled by a LargeSRMReceiver: throughput in bytes per
//              second against the no-loss small-packet rate
// Timings are reported, never asserted. VT_BENCH_QUICK=1 runs short streams.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/io/srm/large_srm_receiver.h"
#include "vornhalt/io/srm/simple_manager.h"
#include "vornhalt/io/srm/srm_packet.h"
#include "vornhalt/io/srm/srm_receiver.h"
#include "vornhalt/peer/srm_sender.h"
#include "vornhalt/port/net_host.h"
#include "vornhalt/port/thread_annotations.h"
#include "vornhalt/type/byte_order.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace {

using bench::Clock;

constexpr uint32_t kPayload = 1000;
constexpr uint64_t kInFlight = 64;
constexpr uint64_t kLossyInFlight = 4000;

VIO::InetAddress group_at(uint16_t port) {
  return {VIO::ipv4(239, 195, 78, 1), VIO::net_port(port)};
}

// Sends packets 1..n of one session as fast as the receiver takes them.
void blast(const VIO::InetAddress& group, uint64_t n, const std::atomic<uint64_t>& received) {
  VIO::UDPSocket socket(16);
  socket.bind(0);
  VIO::SRMPacketHeader h;
  h.group = group;
  h.session = VIO::Id{9, 9, 9, 9, 9};
  h.platform_tag = VIO::srm_platform_tag();
  std::vector<uint8_t> payload(kPayload, 0x5a);
  VType::DynamicMemoryBuffer b(VIO::kSRMHeaderSize + kPayload);
  for (uint64_t i = 1; i <= n; ++i) {
    while (i > received.load(std::memory_order_acquire) + kInFlight) std::this_thread::yield();
    b.set_length(0);
    VType::MemorySink sink(&b, false);
    h.sequence = static_cast<uint32_t>(i);
    VIO::write_srm_data(sink, h, payload);
    socket.send(b, group);
  }
}

// Packets per second through a raw receive loop.
double raw_rate(uint16_t port, uint64_t n) {
  const VIO::InetAddress group = group_at(port);
  VIO::UDPSocket socket(16);
  socket.join(group);
  std::atomic<uint64_t> received{0};
  std::thread sender([&] { blast(group, n, received); });
  VType::DynamicMemoryBuffer buffer(2048);
  VIO::InetAddress from;
  uint64_t sum = 0;
  const auto start = Clock::now();
  while (received.load() < n) {
    if (!socket.receive(buffer, from, VThread::now() + VThread::from_seconds(1))) break;
    sum += buffer.data()[buffer.length() - 1];
    received.fetch_add(1, std::memory_order_release);
  }
  const double s = bench::seconds_since(start);
  sender.join();
  bench::keep(sum);
  return static_cast<double>(received.load()) / s;
}

class Counter : public VIO::SRMCallback {
 public:
  void on_data(const VIO::InetAddress&, const std::string&, const VType::MemoryBuffer& d) override {
    sum += d.data()[d.length() - 1];
    count.fetch_add(1, std::memory_order_release);
  }
  void on_failure(const VIO::InetAddress&, const std::string&) override { ++failures; }
  std::atomic<uint64_t> count{0};
  uint64_t sum = 0;
  int failures = 0;
};

void preset(VIO::SRMReceiver& rx, uint32_t seq, const VIO::Id& session) {
  VType::DynamicMemoryBuffer b(32);
  VType::MemorySink sink(&b, false);
  sink.put_uint32(seq);
  session.serialise(sink);
  VType::MemorySource source(&b, false);
  rx.set_position(source);
}

// Packets per second delivered in order by an SRMReceiver.
double srm_rate(uint16_t port, uint64_t n) {
  const VIO::InetAddress group = group_at(port);
  VIO::SRMReceiver rx(group);
  preset(rx, 1, VIO::Id{9, 9, 9, 9, 9});
  Counter counter;
  rx.add_callback(&counter);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = Clock::now();
  std::thread sender([&] { blast(group, n, counter.count); });
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (counter.count.load() < n && Clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double s = bench::seconds_since(start);
  sender.join();
  rx.remove_callback(&counter);
  return static_cast<double>(counter.count.load()) / s;
}

// Records when each NAK asked for a packet, then passes it on to the real sockets.
class TimedNaks : public VIO::SRMNakSender {
 public:
  VThread::Mutex& send_lock() override RETURN_CAPABILITY(inner_.send_lock()) {
    return inner_.send_lock();
  }
  void send(const VType::MemoryBuffer& packet, const VIO::InetAddress& to) override
      REQUIRES(send_lock()) {
    if (packet.length() >= VIO::kSRMHeaderSize + 4) {
      const uint32_t from = VType::load_big_endian<uint32_t>(packet.data() + 35);
      const uint32_t end = VType::load_big_endian<uint32_t>(packet.data() + VIO::kSRMHeaderSize);
      const auto now = Clock::now();
      std::lock_guard l(m);
      for (uint32_t s = from; s < end && s - from < 100000; ++s) asked.try_emplace(s, now);
    }
    inner_.send(packet, to);
  }
  uint16_t send_port() override { return inner_.send_port(); }

  std::mutex m;
  std::map<uint32_t, Clock::time_point> asked;  // first NAK for each sequence number

 private:
  VIO::SimpleManager& inner_ = VIO::SimpleManager::instance();
};

class LatencyCounter : public VIO::SRMCallback {
 public:
  explicit LatencyCounter(TimedNaks& naks) : naks_(naks) {}
  void on_data(const VIO::InetAddress&, const std::string&, const VType::MemoryBuffer& d) override {
    const uint32_t seq = VType::load_big_endian<uint32_t>(d.data());
    {
      std::lock_guard l(naks_.m);
      auto it = naks_.asked.find(seq);
      if (it != naks_.asked.end())
        latencies.push_back(std::chrono::duration<double>(Clock::now() - it->second).count());
    }
    count.fetch_add(1, std::memory_order_release);
  }
  void on_failure(const VIO::InetAddress&, const std::string&) override { ++failures; }
  std::atomic<uint64_t> count{0};
  std::vector<double> latencies;
  int failures = 0;

 private:
  TimedNaks& naks_;
};

// An unpaced sender with room for many repairs.
VPeer::SRMSenderConfig sender_config(uint16_t port) {
  VPeer::SRMSenderConfig c;
  c.group = group_at(port);
  c.history = 16384;
  c.pulse_interval = VThread::from_seconds(0.05);
  c.packet_rate = 0;
  return c;
}

// Waits (at most a minute from start) until `count` reaches n; the seconds since start.
double wait_for(const std::atomic<uint64_t>& count, uint64_t n, Clock::time_point start) {
  while (count.load() < n && bench::seconds_since(start) < 60.0)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  return bench::seconds_since(start);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void lossy(uint16_t port, uint64_t n, double clean_rate) {
  const VPeer::SRMSenderConfig c = sender_config(port);
  VPeer::FaultSettings f;
  f.seed = 5;
  f.drop_percent = 5;
  VPeer::SRMSender sender(c, f, "bench");
  TimedNaks naks;
  VIO::SRMTransport t;
  t.naks = &naks;
  VIO::SRMReceiver rx(c.group, std::move(t), VIO::SRMReceiverSettings::from_parameters());
  rx.configure(0, 8 << 20, 0);
  LatencyCounter counter(naks);
  rx.add_callback(&counter);
  if (!sender.start()) return;
  preset(rx, 1, sender.session());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = Clock::now();
  std::vector<uint8_t> payload(kPayload, 0x33);
  for (uint64_t i = 1; i <= n; ++i) {
    // Flow control with a window wide enough that the stream goes on while a gap waits
    // for its repair.
    while (i > counter.count.load() + kLossyInFlight && bench::seconds_since(start) < 60.0)
      std::this_thread::yield();
    VType::store_big_endian(payload.data(), static_cast<uint32_t>(i));
    sender.publish_packet(payload);
  }
  const double s = wait_for(counter.count, n, start);
  rx.remove_callback(&counter);
  sender.stop();
  const double rate = static_cast<double>(counter.count.load()) / s;
  std::printf(
      "lossy     5%% dropped: %10.0f packets/s  (%.2fx the no-loss rate), %llu repaired, "
      "repair latency median %.2f ms p99 %.2f ms, failures %d\n",
      rate, rate / clean_rate, static_cast<unsigned long long>(counter.latencies.size()),
      percentile(counter.latencies, 0.5) * 1e3, percentile(counter.latencies, 0.99) * 1e3,
      counter.failures);
}

class Bytes : public VIO::SRMCallback {
 public:
  void on_data(const VIO::InetAddress&, const std::string&, const VType::MemoryBuffer& d) override {
    bytes += d.length();
    count.fetch_add(1, std::memory_order_release);
  }
  void on_failure(const VIO::InetAddress&, const std::string&) override { ++failures; }
  std::atomic<uint64_t> count{0};
  uint64_t bytes = 0;
  int failures = 0;
};

void large(uint16_t port, uint64_t n, double clean_rate) {
  const VPeer::SRMSenderConfig c = sender_config(port);
  VPeer::SRMSender sender(c, {}, "bench_large");
  VIO::LargeSRMReceiver rx(c.group);
  rx.configure(0, 8 << 20, 0);
  Bytes counter;
  rx.add_callback(&counter);
  if (!sender.start()) return;
  std::vector<uint8_t> start_at = sender.position();
  VType::ExternalMemoryBuffer b(static_cast<uint32_t>(start_at.size()), start_at.data(),
                                static_cast<uint32_t>(start_at.size()), false);
  VType::MemorySource source(&b, false);
  rx.set_position(source);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<uint8_t> message(1 << 20, 0x77);
  const auto start = Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    // One message in flight at a time: the sender's history holds well over one.
    while (counter.count.load() + 1 < i && bench::seconds_since(start) < 60.0)
      std::this_thread::yield();
    sender.publish(message);
  }
  const double s = wait_for(counter.count, n, start);
  rx.remove_callback(&counter);
  sender.stop();
  const double bytes_per_s = static_cast<double>(counter.bytes) / s;
  std::printf(
      "large     1 MB messages: %8.1f MB/s, %.1f messages/s  (%.2fx the no-loss "
      "small-packet byte rate), failures %d\n",
      bytes_per_s / 1e6, static_cast<double>(counter.count.load()) / s,
      bytes_per_s / (clean_rate * kPayload), counter.failures);
}

}  // namespace

int main() {
  port::require_only_loopback("srm_bench");
  const bool quick = bench::quick();
  const uint64_t n = quick ? 20000 : 200000;
  double raw = 0;
  double srm = 0;
  // Taking turns, best of each, so that both see the same load on a shared machine.
  for (int rep = 0; rep < (quick ? 1 : 3); ++rep) {
    raw = std::max(raw, raw_rate(47190, n));
    srm = std::max(srm, srm_rate(47191, n));
  }
  std::printf(
      "in_order  1,000-byte packets: %10.0f packets/s vs raw UDP loop %10.0f packets/s"
      "   ratio in_order = %.2f (goal >= 0.7)\n",
      srm, raw, srm / raw);
  lossy(47192, quick ? 5000 : 20000, srm);
  large(47193, quick ? 5 : 50, srm);
  return 0;
}
