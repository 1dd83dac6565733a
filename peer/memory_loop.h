// The database service and a client joined in memory: the service's stream queues
// until delivered, as a receiver would deliver it, to the client; the client's requests
// go straight to the service. For tests and benchmarks that need no network.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vornhalt/auth/cipher.h"
#include "vornhalt/peer/db_service.h"
#include "vornhalt/tes/client.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_source.h"

namespace VPeer {

class Loop : public StreamSender, public VTES::ClientTransport {
 public:
  explicit Loop(const VAuth::SecureBuffer& key) : key_(key) {}

  // StreamSender
  void send(const Bytes& message) override {
    events.push_back(message);
    ++next_seq_;
  }
  // "s<session>", built without the string concatenation that g++ 12 misreads.
  std::string session_event() const {
    std::string e = std::to_string(session_);
    e.insert(e.begin(), 's');
    return e;
  }
  VTES::StartPosition position() override { return {true, next_seq_, {7, 7, 7, 7, session_}}; }
  void new_session() override {
    ++session_;
    next_seq_ = 1;
    events.push_back(session_event());
  }

  // ClientTransport
  bool authenticate(int32_t, int32_t& reached) override {
    reached = 2;
    return true;
  }
  std::unique_ptr<VType::Source> invoke(VType::MemoryBuffer& payload, bool, int32_t,
                                        int32_t operation) override {
    VType::ExternalMemoryBuffer request(payload.length(), payload.data(), payload.length(), false);
    VType::MemorySource in(&request, false);
    // The loop's session holds every right (authenticate reaches 2).
    std::optional<Bytes> reply = service->handle(operation, in, kUpdatePermission);
    if (!reply) return nullptr;
    auto* copy = new uint8_t[reply->size() + 1];
    std::copy(reply->begin(), reply->end(), copy);
    const auto n = static_cast<uint32_t>(reply->size());
    return std::make_unique<VType::MemorySource>(
        std::make_unique<VType::ExternalMemoryBuffer>(n, copy, n, true));
  }
  VAuth::Decrypter read_key() override { return VAuth::make_decrypter(VAuth::kCipherAES, key_); }
  std::string client_description() override { return "loop"; }
  bool literal_address(VTES::WireAddress&) override { return false; }
  void invalidate_finder() override {}
  void set_buffer_sizes(int32_t, int32_t) override {}
  void join(const VTES::WireAddress&, const VTES::WireAddress&) override {}
  void listen(VTES::Client&) override {
    events.push_front(session_event());  // a session is already known
  }
  void set_hold(bool) override {}
  void set_position(VType::Source& source) override {
    VTES::StartPosition p;
    p.read(source);
  }
  void configure(int32_t, int32_t, int32_t) override {}
  void close_receiver() override {}

  // Hands every queued message and session announcement to the client, and runs the
  // syncs they ask for at once, on this thread.
  void pump(VTES::Client& client) {
    client.set_resync_thread(false);
    client.set_resync_interval(0);
    while (client.run_due_resync()) {
    }
    while (!events.empty()) {
      auto event = events.front();
      events.pop_front();
      if (auto* text = std::get_if<std::string>(&event)) {
        client.on_new_session(*text);
      } else {
        const Bytes& m = std::get<Bytes>(event);
        client.on_data(m.data(), static_cast<uint32_t>(m.size()));
      }
      while (client.run_due_resync()) {
      }
    }
  }

  DbService* service = nullptr;
  std::deque<std::variant<Bytes, std::string>> events;

 private:
  VAuth::SecureBuffer key_;
  int32_t next_seq_ = 1;
  uint32_t session_ = 1;
};

}  // namespace VPeer
