// A client transport for tests: a service played in memory by the test.
//
// The test fills a ScriptedService (what the service answers, how many
// authentications it refuses first) and reads back what the client did with the
// receiver. Replies are produced in memory as the service would send them after the
// invocation layer has decrypted them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vornhalt/tes/client.h"
#include "vornhalt/tes/client_messages.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VTES::testing {

struct ScriptedService {
  // Answers: operation 2 from these fields, operation 3 from dump (then position),
  // operation 5 from update. An empty function gives no reply.
  GroupReply group;
  std::function<bool(VType::Sink&)> dump;
  std::function<std::optional<bool>(VType::Source& request)> update;
  int refuse_authentications = 0;
  std::atomic<int> drop_replies{0};  // invocations answered with nothing
  int wrong_schema_replies = 0;      // group replies with another schema version
  int32_t grant_level = 2;           // the most an authentication reaches
  VAuth::Decrypter read_key;
  uint32_t group_reply_bytes = UINT32_MAX;  // group replies cut to this length
  std::optional<WireAddress> literal;       // the service named by this address
  // The receiver announces its session (zeros, as it knows none) when the callback is
  // added, as the network's does.
  bool announce_on_listen = false;

  // What the client did.
  std::vector<int32_t> operations;
  int authentications = 0;
  int joins = 0;
  WireAddress joined, announced;  // of the last join
  int listens = 0;
  std::atomic<int> invalidations{0};
  std::atomic<bool> held{false};  // also set by the receiver's callbacks
  // What the client did with the receiver, in order: "join", "listen", "hold",
  // "release", "position" (when on).
  bool record_calls = false;
  std::vector<std::string> calls;
  void note(const char* call) {
    if (record_calls) calls.emplace_back(call);
  }
  std::optional<StartPosition> position;
  std::vector<int32_t> configured;  // receive buffer, repair window of the last configure
  int32_t buffer_size = 0;
  bool closed = false;
};

class ScriptedTransport : public ClientTransport {
 public:
  explicit ScriptedTransport(ScriptedService& service) : s_(service) {}

  bool authenticate(int32_t, int32_t& reached) override {
    ++s_.authentications;
    if (s_.refuse_authentications > 0) {
      --s_.refuse_authentications;
      return false;
    }
    reached = s_.grant_level;
    return true;
  }

  std::unique_ptr<VType::Source> invoke(VType::MemoryBuffer& payload, bool, int32_t,
                                        int32_t operation) override {
    s_.operations.push_back(operation);
    if (s_.drop_replies.load() > 0) {
      s_.drop_replies.fetch_sub(1);
      return nullptr;
    }
    auto buffer = std::make_unique<VType::DynamicMemoryBuffer>(256);
    {
      VType::MemorySink sink(buffer.get(), false);
      if (operation == kGetGroupOperation) {
        GroupReply reply = s_.group;
        if (s_.wrong_schema_replies > 0) {
          --s_.wrong_schema_replies;
          ++reply.head.schema_version;
        }
        reply.write(sink);
        buffer->set_length(std::min(buffer->length(), s_.group_reply_bytes));
      } else if (operation == kGetDumpOperation) {
        if (!s_.dump || !s_.dump(sink)) return nullptr;
        s_.group.position.write(sink);
      } else if (operation == kUpdateOperation) {
        VType::ExternalMemoryBuffer request(payload.length(), payload.data(), payload.length(),
                                            false);
        VType::MemorySource in(&request, false);
        std::optional<bool> answer = s_.update ? s_.update(in) : std::nullopt;
        if (!answer) return nullptr;
        sink.put_bool(*answer);
      }
    }
    return std::make_unique<VType::MemorySource>(std::move(buffer));
  }

  VAuth::Decrypter read_key() override { return s_.read_key; }
  std::string client_description() override { return "test client"; }
  bool literal_address(WireAddress& found) override {
    if (s_.literal) found = *s_.literal;
    return s_.literal.has_value();
  }
  void invalidate_finder() override { ++s_.invalidations; }
  void set_buffer_sizes(int32_t send, int32_t) override { s_.buffer_size = send; }
  void join(const WireAddress& group, const WireAddress& announced) override {
    ++s_.joins;
    s_.joined = group;
    s_.announced = announced;
    s_.note("join");
  }
  void listen(Client& client) override {
    ++s_.listens;
    s_.note("listen");
    if (s_.announce_on_listen) client.on_new_session(std::string(27, '0'));
  }
  void set_hold(bool hold) override {
    s_.held.store(hold);
    s_.note(hold ? "hold" : "release");
  }
  void set_position(VType::Source& source) override {
    StartPosition p;
    if (p.read(source) && p.present) s_.position = p;
    s_.note("position");
  }
  void configure(int32_t, int32_t receive, int32_t window) override {
    s_.configured = {receive, window};
  }
  void close_receiver() override { s_.closed = true; }

 private:
  ScriptedService& s_;
};

}  // namespace VTES::testing
