// A large-message receiver (and the SRM receiver under it) over arbitrary packet
// sequences, on a test clock and without sockets.
//
// The input is a program of steps; each step's first byte picks what happens:
//   0  a DATA packet carrying a fragment (total, offset, bytes from the input)
//   1  a PULSE   2  a NAK from another receiver   3  a NAV
//   4  a tick    5  time passes   6  hold on/off   7  a position of up to 30 bytes
//   8  a raw datagram of the input's bytes
// Packets draw their session from three, their group from the joined, the alternate
// and a foreign one, their version and tag right or wrong, and their sequence number
// from a base near 0, 2^31 or 2^32 plus a small step. Delivered messages are read to
// their last byte; the early-packet queue must stay within the announced window (or
// the held limit) and within the receiver's own limits, whatever the window.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vornhalt/io/srm/large_srm_receiver.h"
#include "vornhalt/testing/fake_clock.h"
#include "vornhalt/testing/srm_test_transport.h"
#include "vornhalt/type/byte_order.h"
#include "vornhalt/type/memory_source.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

class Reader {
 public:
  Reader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool more() const { return i_ < n_; }
  uint8_t byte() { return i_ < n_ ? d_[i_++] : 0; }
  uint32_t word() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | byte();
    return v;
  }
  std::vector<uint8_t> bytes(size_t most) {
    const size_t n = std::min(most, n_ - i_);
    std::vector<uint8_t> out(d_ + i_, d_ + i_ + n);
    i_ += n;
    return out;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t i_ = 0;
};

// Touches every delivered byte, so a buffer shorter than it claims is caught.
class Reading : public VIO::SRMCallback {
 public:
  void on_data(const VIO::InetAddress&, const std::string&, const VType::MemoryBuffer& d) override {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < d.length(); ++i) sum += d.data()[i];
    total += sum;
    ++messages;
  }
  void on_failure(const VIO::InetAddress&, const std::string&) override {}
  uint64_t total = 0;
  uint64_t messages = 0;
};

const VIO::InetAddress kGroup(VIO::ipv4(239, 1, 1, 1), VIO::net_port(7000));
const VIO::InetAddress kAlternate(VIO::ipv4(239, 1, 1, 2), VIO::net_port(7000));
const VIO::InetAddress kForeign(VIO::ipv4(239, 1, 1, 3), VIO::net_port(7001));
constexpr uint32_t kBases[] = {0, 1, 0x7ffffff0u, 0xfffffff0u};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static VThread::FakeClock clock;
  VThread::TEST_set_clock_source(&clock);
  VIO::RecordingNakSender naks(VIO::net_port(static_cast<uint16_t>(size)));
  naks.keep = false;
  Reading reading;
  {
    constexpr uint32_t kMostPackets = 64;
    constexpr uint64_t kMostBytes = 4096;
    VIO::LargeSRMReceiver rx(kGroup, VIO::test_transport(naks),
                             {VThread::from_seconds(10), 4, false, kMostPackets, kMostBytes});
    rx.set_alternate_group(kAlternate);
    rx.add_callback(&reading);
    VIO::SRMReceiverImpl& impl = rx.receiver().impl();
    Reader in(data, size);
    const uint32_t base = kBases[in.byte() % 4];
    int32_t widest = VIO::SRMReceiverImpl::kDefaultRepairWindow;
    const VIO::Id sessions[] = {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 6}, {}};
    for (int steps = 0; in.more() && steps < 2000; ++steps) {
      const uint8_t op = in.byte() % 9;
      if (op <= 3) {
        const uint8_t shape = in.byte();
        VIO::SRMPacketHeader h;
        h.version = (shape & 0x80) ? 3 : VIO::kSRMVersion;
        h.group = (shape & 0x03) == 1 ? kAlternate : (shape & 0x03) == 2 ? kForeign : kGroup;
        h.session = sessions[((shape >> 2) & 0x03) % 3];
        h.source = VIO::InetAddress(VIO::ipv4(127, 0, 0, 9), kGroup.port);
        h.sequence = base + in.byte();
        h.platform_tag = VIO::srm_platform_tag();
        if (shape & 0x40) h.platform_tag[15] ^= 1;
        std::vector<uint8_t> payload;
        if (op == 0) {
          payload.resize(8);
          VType::store_big_endian(payload.data(), uint32_t{in.byte()} * 64 + in.byte());
          VType::store_big_endian(payload.data() + 4, uint32_t{in.byte()} * 64);
          const std::vector<uint8_t> b = in.bytes(in.byte());
          payload.insert(payload.end(), b.begin(), b.end());
        } else if (op == 1 || op == 2) {
          const uint32_t w = (op == 1 && (shape & 0x20)) ? in.word() : base + in.byte();
          payload.resize(4);
          VType::store_big_endian(payload.data(), w);
          if (op == 1) widest = std::max(widest, static_cast<int32_t>(w));
        }
        const VIO::SRMPacketType type = static_cast<VIO::SRMPacketType>(op);
        impl.TEST_receive(VIO::srm_datagram(h, type, payload),
                          VIO::InetAddress(VIO::ipv4(127, 0, 0, 9), kGroup.port));
      } else if (op == 4) {
        impl.TEST_tick();
      } else if (op == 5) {
        clock.advance(int64_t{in.byte()} * 100'000'000);
      } else if (op == 6) {
        rx.set_hold(in.byte() & 1);
      } else if (op == 7) {
        std::vector<uint8_t> b = in.bytes(in.byte() % 31);
        VType::ExternalMemoryBuffer buffer(static_cast<uint32_t>(b.size()), b.data(),
                                           static_cast<uint32_t>(b.size()), false);
        VType::MemorySource source(&buffer, false);
        rx.set_position(source);
      } else {
        const std::vector<uint8_t> raw = in.bytes(in.byte());
        impl.TEST_receive(raw, VIO::InetAddress(VIO::ipv4(127, 0, 0, 9), kGroup.port));
      }
      const VIO::SRMReceiverState s = impl.TEST_state();
      widest = std::max(widest, s.repair_window);
      const uint64_t limit =
          std::max<uint64_t>(VIO::SRMReceiverImpl::kHoldQueueLimit, std::max(widest, 0));
      require(s.queued <= limit + 1);
      require(s.queued <= kMostPackets && s.queued_bytes <= kMostBytes);
    }
    rx.remove_callback(&reading);
  }
  VThread::TEST_set_clock_source(nullptr);
  return 0;
}
