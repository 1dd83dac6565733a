// Test helpers of the authentication layer: a handshake link that talks to an AmpServer
// in memory (with hooks to damage the answers) and a capture of monitor lines.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vornhalt/auth/handshake.h"
#include "vornhalt/auth/server/amp_server.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"
#include "vornhalt/util/monitor_output.h"
#include "vornhalt/util/monitor_registry.h"

namespace VAuth::testing {

using Bytes = std::vector<uint8_t>;

inline std::unique_ptr<VType::Source> source_of(const Bytes& bytes) {
  auto buffer = std::make_unique<VType::DynamicMemoryBuffer>(static_cast<uint32_t>(bytes.size()));
  {
    VType::MemorySink s(buffer.get(), false);
    s.put_bytes(static_cast<uint32_t>(bytes.size()), bytes.data());
  }
  return std::make_unique<VType::MemorySource>(std::move(buffer));
}

inline Bytes bytes_of(const VType::MemoryBuffer& b) {
  return Bytes(b.data(), b.data() + b.length());
}

class ServerLink : public HandshakeLink {
 public:
  explicit ServerLink(AmpServer& server) : server_(server) {}

  std::unique_ptr<VType::Source> start(VType::MemoryBuffer& request) override {
    starts.push_back(bytes_of(request));
    Bytes answer = serve(request, true);
    if (damage_start) damage_start(answer);
    if (drop_start) return nullptr;
    return source_of(answer);
  }
  std::unique_ptr<VType::Source> finish(VType::MemoryBuffer& request) override {
    proofs.push_back(bytes_of(request));
    Bytes answer = serve(request, false);
    if (damage_proof) damage_proof(answer);
    return source_of(answer);
  }

  std::vector<Bytes> starts;
  std::vector<Bytes> proofs;
  bool drop_start = false;
  std::function<void(Bytes&)> damage_start;
  std::function<void(Bytes&)> damage_proof;

 private:
  Bytes serve(VType::MemoryBuffer& request, bool is_start) {
    VType::MemorySource in(&request, false);
    int8_t header = -1;
    in.get_int8(header);
    VType::DynamicMemoryBuffer out(256);
    {
      VType::MemorySink sink(&out, false);
      if (is_start && header == 0) server_.answer_start(in, sink);
      if (!is_start && header == 4) server_.answer_proof(in, sink);
    }
    return bytes_of(out);
  }
  AmpServer& server_;
};

// Collects the lines of the named channels (switching them on), as "channel: line".
class LineCapture : public VUtil::MonitorOutput {
 public:
  ~LineCapture() override { detach(); }
  explicit LineCapture(std::vector<std::string> channels) : channels_(std::move(channels)) {
    for (const std::string& c : channels_) VUtil::MonitorRegistry::instance().enable(c);
  }
  void write_line(std::string_view channel, std::string_view line) override {
    for (const std::string& c : channels_)
      if (c == channel) lines.push_back(std::string(channel) + ": " + std::string(line));
  }
  // Claimed, so that the lines reach this capture also while another output claims the
  // channel (and stay off standard error).
  bool claims_channel(std::string_view channel) override {
    for (const std::string& c : channels_)
      if (c == channel) return true;
    return false;
  }
  bool contains(std::string_view line) const {
    for (const std::string& l : lines)
      if (l == line) return true;
    return false;
  }
  std::vector<std::string> lines;

 private:
  std::vector<std::string> channels_;
};

}  // namespace VAuth::testing
