// Feeds a sequence of arbitrary datagrams to one invocation of the request client, on a
// test clock, as if a server had sent them: DATA parts with any index and count, NAKs
// with any list, BACKOFF, foreign ids, broken headers. The client must not read past a
// datagram, and a response it returns holds no more bytes than the datagrams carried.
//
// Input: a sequence of records, each a 2-byte big-endian length, a flag byte and that
// many datagram bytes. Flag bit 0 set: bytes 2..23 (the header's id) are replaced by the
// invocation's id, so the datagram belongs to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "vornhalt/io/rpc/address_finder.h"
#include "vornhalt/io/rpc/client.h"
#include "vornhalt/io/rpc/message_header.h"
#include "vornhalt/io/rpc/rpc_socket.h"
#include "vornhalt/testing/fake_clock.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace {

struct Datagram {
  bool own_id;
  std::vector<uint8_t> bytes;
};

VThread::FakeClock& fake_clock() {
  static VThread::FakeClock* clock = [] {
    auto* c = new VThread::FakeClock;
    VThread::TEST_set_clock_source(c);
    return c;
  }();
  return *clock;
}

class FuzzSocket : public VIO::RpcSocket {
 public:
  explicit FuzzSocket(std::deque<Datagram> script) : script_(std::move(script)) {}

  bool send(const VType::MemoryBuffer& data, const VIO::InetAddress& to) override {
    learn(data);
    return true;
  }
  bool send(const VType::MemoryBuffer& first, const VType::MemoryBuffer& second,
            const VIO::InetAddress& to) override {
    learn(first);
    return true;
  }
  bool receive(VType::MemoryBuffer& buffer, VIO::InetAddress& from,
               VThread::Time deadline) override {
    if (script_.empty()) {
      const VThread::Time now = VThread::now();
      if (deadline > now) fake_clock().advance(deadline - now + 1000);
      return false;
    }
    Datagram d = std::move(script_.front());
    script_.pop_front();
    if (d.own_id && d.bytes.size() >= 24) {
      for (size_t i = 0; i < 22; ++i) d.bytes[2 + i] = id_[i];
    }
    // Exactly the datagram's size, so that a read past it is caught.
    if (!buffer.reserve(static_cast<uint32_t>(d.bytes.size()))) return false;
    if (!d.bytes.empty()) std::copy(d.bytes.begin(), d.bytes.end(), buffer.data());
    buffer.set_length(static_cast<uint32_t>(d.bytes.size()));
    from = VIO::InetAddress{VIO::ipv4(10, 0, 0, 1), VIO::net_port(7000)};
    return true;
  }
  bool set_buffer_sizes(int, int) override { return true; }
  const VIO::InetAddress& local_address() const override { return local_; }
  int32_t error() const override { return 0; }

 private:
  void learn(const VType::MemoryBuffer& first) {
    if (first.length() >= 24) std::copy(first.data() + 2, first.data() + 24, id_);
  }

  std::deque<Datagram> script_;
  uint8_t id_[22] = {};
  VIO::InetAddress local_{VIO::ipv4(127, 0, 0, 1), VIO::net_port(40000)};
};

class Fixed : public VIO::AddressFinder {
 public:
  bool find(VIO::InetAddress& out) override {
    out = VIO::InetAddress{VIO::ipv4(10, 0, 0, 1), VIO::net_port(7000)};
    return true;
  }
  void invalidate(bool) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake_clock();
  std::deque<Datagram> script;
  uint64_t carried = 0;
  size_t at = 0;
  while (at + 3 <= size && script.size() < 256) {
    const size_t n = std::min<size_t>((size_t{data[at]} << 8) | data[at + 1], size - at - 3);
    Datagram d{(data[at + 2] & 1) != 0, {data + at + 3, data + at + 3 + n}};
    carried += n;
    at += 3 + n;
    script.push_back(std::move(d));
  }
  VIO::Client client(VThread::from_seconds(0.2), 2, VThread::from_seconds(30),
                     [&script] { return std::make_unique<FuzzSocket>(std::move(script)); });
  uint8_t request_bytes[3000] = {};
  VType::ExternalMemoryBuffer request(sizeof request_bytes, request_bytes, sizeof request_bytes,
                                      false);
  Fixed finder;
  std::unique_ptr<VType::Source> response = client.invoke(finder, request, false);
  if (response) {
    const uint32_t n = response->available();
    if (n > carried) std::abort();
    std::vector<uint8_t> out(n);
    if (n > 0 && !response->get_bytes(n, out.data())) std::abort();
    if (!response->at_end()) std::abort();
  }
  return 0;
}
