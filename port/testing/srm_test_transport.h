// A transport for SRM receivers driven without sockets: tests, fuzz targets and
// benchmarks feed datagrams through SimpleClient::TEST_receive and ticks through
// TEST_tick, and read the NAKs the receiver sent from the recorder.
//
// Thread safety: RecordingNakSender records under its send lock; read `sent` only
// while no receiver is sending (or hold send_lock()).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vornhalt/io/inet_address.h"
#include "vornhalt/io/srm_packet.h"
#include "vornhalt/io/srm_transport.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"

namespace VIO {

// Binds and joins without a socket and never receives anything.
class NullGroupSocket final : public SRMGroupSocket {
 public:
  explicit NullGroupSocket(InetAddress local) : local_(local) {}
  bool bind(uint16_t) override { return true; }
  bool join(const InetAddress&) override { return true; }
  bool receive(VType::DynamicMemoryBuffer&, InetAddress&, VThread::Time) override { return false; }
  int32_t error() const override { return 0; }
  InetAddress local_address() const override { return local_; }
  bool set_buffer_sizes(int32_t, int32_t) override { return true; }

 private:
  InetAddress local_;
};

class RecordingNakSender final : public SRMNakSender {
 public:
  struct Sent {
    std::vector<uint8_t> bytes;
    InetAddress to;
  };

  // `port` is the send port as stored (network order); it sets the early-NAK threshold.
  explicit RecordingNakSender(uint16_t port = 0) : port_(port) {}

  VThread::Mutex& send_lock() override { return lock_; }
  void send(const VType::MemoryBuffer& packet, const InetAddress& to) override {
    if (keep) sent.push_back({{packet.data(), packet.data() + packet.length()}, to});
    ++count;
  }
  uint16_t send_port() override { return port_; }

  bool keep = true;  // false: only count
  uint64_t count = 0;
  std::vector<Sent> sent;

 private:
  uint16_t port_;
  VThread::Mutex lock_;
};

// A transport without sockets or worker, sending NAKs to `naks`.
inline SRMTransport test_transport(RecordingNakSender& naks) {
  SRMTransport t;
  t.make_socket = [] { return std::make_unique<NullGroupSocket>(InetAddress()); };
  t.naks = &naks;
  t.start_worker = false;
  return t;
}

// One datagram: `h` with its type set to `type`, then `payload`.
inline std::vector<uint8_t> srm_datagram(SRMPacketHeader h, SRMPacketType type,
                                         std::span<const uint8_t> payload) {
  h.type = static_cast<int8_t>(type);
  VType::DynamicMemoryBuffer buffer(kSRMHeaderSize + static_cast<uint32_t>(payload.size()));
  VType::MemorySink sink(&buffer, false);
  write_srm_header(sink, h);
  sink.put_bytes(static_cast<uint32_t>(payload.size()), payload.data());
  return {buffer.data(), buffer.data() + buffer.length()};
}

}  // namespace VIO
