// A transport for SRM receivers driven without sockets: tests, fuzz targets and
// benchmarks feed datagrams through SimpleClient::TEST_receive and ticks through
// TEST_tick, and read the NAKs the receiver sent from the recorder.
//
// Thread safety: RecordingNakSender records under its send lock; read `sent` only
// while no receiver is sending (or hold send_lock()).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/srm/srm_callback.h"
#include "vornhalt/io/srm/srm_packet.h"
#include "vornhalt/io/srm/srm_transport.h"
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

// A callback whose calls wait until release(): every on_data, and on_new_session too
// when asked. For tests of what must, or must not, wait for a running callback.
class BlockingCallback final : public SRMCallback {
 public:
  explicit BlockingCallback(bool block_new_sessions = false)
      : block_new_sessions_(block_new_sessions) {}

  void on_data(const InetAddress&, const std::string&, const VType::MemoryBuffer&) override {
    enter();
  }
  void on_failure(const InetAddress&, const std::string&) override {}
  void on_new_session(const InetAddress&, const std::string&) override {
    if (block_new_sessions_) enter();
  }

  // Whether a call has begun within `seconds`.
  bool wait_inside(double seconds) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::duration<double>(seconds), [&] { return calls_ > 0; });
  }
  // Lets every waiting call, and every later one, return.
  void release() {
    {
      std::lock_guard l(m_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // The calls begun so far.
  int calls() {
    std::lock_guard l(m_);
    return calls_;
  }

 private:
  void enter() {
    std::unique_lock l(m_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
  }

  const bool block_new_sessions_;
  std::mutex m_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool released_ = false;
};

}  // namespace VIO
