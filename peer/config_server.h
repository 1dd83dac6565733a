// The configuration server: hands out the platform's global parameter map.
//
// It listens on UDP port config_server_port (49980). A request is 20 bytes or more:
//   uint32 magic 0x22513192 (big-endian), 16-byte platform prefix field
// and one whose prefix field equals the server's own (the prefix's first 15 bytes,
// zero-padded) is answered, to its sender, with
//   uint32 magic, the 16-byte prefix field, "[" uint32 count,
//   count x (string name, string value) "]"
// where a string is a big-endian uint32 length and the bytes. Requests of another
// platform (another prefix) and datagrams without the magic are ignored.
//
// The map is read from config_server_map, a file of "name: value" lines in the form
// of the runtime's configuration files (a later line for a name replaces an earlier
// one). The prefix is the peer's own (Options::platform_prefix: --platform_prefix, else
// VPREFIX, else the parameter platform_prefix).
// For tests: config_server_silent=N leaves the first N requests unanswered, and
// config_server_broadcast_only=1 listens on the loopback broadcast address only, so that
// only requests broadcast there are answered (the answers then come from another port).
//
// Every datagram goes through the fault shim.
//
// Thread safety: a ConfigServer belongs to one thread; its counters may be read from any.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vornhalt/config/parameters.h"
#include "vornhalt/config/platform_prefix.h"
#include "vornhalt/peer/fault_shim.h"
#include "vornhalt/peer/options.h"
#include "vornhalt/peer/service.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"

namespace VPeer {

inline constexpr OptionDef kConfigServerPort{"config_server_port", "49980",
                                             "UDP port of the configuration server"};
inline constexpr OptionDef kConfigServerMap{
    "config_server_map", "", "file of name: value lines that the configuration server hands out"};
inline constexpr OptionDef kConfigServerSilent{
    "config_server_silent", "0", "configuration requests left unanswered before answering"};
inline constexpr OptionDef kConfigServerBroadcastOnly{
    "config_server_broadcast_only", "0",
    "1: answer only configuration requests sent to the loopback broadcast address"};
inline constexpr OptionDef kConfigServerPrefix{
    "platform_prefix", VConfig::defaults::kPlatformPrefix,
    "platform prefix of every service (over VPREFIX)"};

using ConfigEntries = std::vector<std::pair<std::string, std::string>>;

// The entries of a configuration file, each name once, in name order. False when the
// file cannot be read.
bool read_config_entries(const std::string& path, ConfigEntries& entries);

// Whether the datagram is a request of the platform whose prefix field is `prefix_field`.
bool is_config_request(std::span<const uint8_t> datagram,
                       const uint8_t prefix_field[VConfig::kPrefixFieldSize]);

// The response into the emptied buffer. False when the entries do not fit (the buffer
// then holds what did).
bool write_config_response(VType::MemoryBuffer& buffer,
                           const uint8_t prefix_field[VConfig::kPrefixFieldSize],
                           const ConfigEntries& entries);

struct ConfigServerSettings {
  std::string prefix;
  ConfigEntries entries;  // sent in this order, repeats included
  int32_t silent_requests = 0;
  bool broadcast_only = false;
  uint16_t port = 49980;  // host order; 0 picks a free one

  // From the options and the map file; false (with a message in error) when the file is
  // named but cannot be read.
  static bool from_options(const Options& options, ConfigServerSettings& settings,
                           std::string& error);
};

class ConfigServer {
 public:
  ConfigServer(const FaultSettings& faults, ConfigServerSettings settings);
  ConfigServer(const ConfigServer&) = delete;
  ConfigServer& operator=(const ConfigServer&) = delete;

  // Binds the listening socket; false when that fails.
  bool open();
  // The port it listens on (host order), once open.
  uint16_t port();

  // Waits until `deadline` for one datagram and handles it. Returns a line saying what
  // was done with it, empty when nothing came.
  std::string serve(VThread::Time deadline);

  int requests() const { return requests_.load(std::memory_order_relaxed); }
  int answered() const { return answered_.load(std::memory_order_relaxed); }

 private:
  const ConfigServerSettings settings_;
  uint8_t prefix_field_[VConfig::kPrefixFieldSize];
  ShimSocket listen_;
  std::unique_ptr<ShimSocket> reply_;  // broadcast-only: answers leave from here
  VType::InternalMemoryBuffer in_;
  VType::InternalMemoryBuffer out_;
  std::atomic<int> requests_{0};
  std::atomic<int> answered_{0};
};

int run_config_server(PeerContext& ctx);

}  // namespace VPeer
