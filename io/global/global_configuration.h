// The global configuration source: the parameter map that the platform's configuration
// server hands out, fetched once per process on the first lookup that may use it.
//
// install_global_configuration() plugs the process's GlobalConfiguration into the
// configuration store (config/global_source.h). From then on, the first lookup of a
// name that is not in the override file and is not local-only fetches the map:
//
//   one attempt, over the methods in this order, each with the attempt's time-out:
//     server_unicast_addresses set (local):
//       127.0.0.1, then every listed server at once (the first valid answer wins);
//     otherwise:
//       the well-known DNS name (config_server_dns_name, local; skipped with
//       disable_dns), then 127.0.0.1, then a broadcast on every local adapter in turn.
//   Attempts are repeated until one succeeds, with time-outs of 0.1, 0.2, 0.4, 0.8, 1.6,
//   3.2, 6.4 and then 8 s for ever; before every attempt from the seventh on, the
//   "warning" channel says "Cannot find platform configuration server.".
//
// While it searches, the network monitor output is suppressed (so that lines written
// meanwhile need no network parameters). Once a server answered: the monitor setting is
// applied again with the global values, the parameter dump is written when
// trace_config_protocol is set, and the thread scheduling reporter and the read/write
// lock misuse reporter are installed. The map never changes afterwards.
//
// Request (20 bytes) and response, to and from UDP port 49980:
//   uint32 magic 0x22513192, 16-byte platform prefix field (config/platform_prefix.h)
//   response only: "[" uint32 count, count x (string name, string value) "]"
// A response is taken only when magic and all 16 prefix bytes match ours; a map cut
// short keeps what was read; of a name given twice the first value stays.
//
// Thread safety: lookups may come from any thread; the first ones wait for the one
// fetch (under the state's mutex). After loading, the map is read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vornhalt/config/platform_prefix.h"
#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/port/net_host.h"
#include "vornhalt/port/thread_annotations.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/type/memory_buffer.h"

namespace VConfig {
class ConfigStore;
}

namespace VIO {

class MulticastMonitorOutput;
class UDPSocket;

inline constexpr uint16_t kConfigServerPort = 49980;
inline constexpr uint32_t kConfigMagic = 0x22513192;
inline constexpr uint32_t kConfigDatagramCapacity = 65459;
inline constexpr uint32_t kConfigRequestSize = 4 + VConfig::kPrefixFieldSize;

using ConfigMap = std::map<std::string, std::string, std::less<>>;

// The request for `prefix_field`, into the emptied buffer.
void write_config_request(VType::MemoryBuffer& buffer,
                          const uint8_t prefix_field[VConfig::kPrefixFieldSize]);

// Reads a received datagram. False (values untouched) unless it starts with the magic
// and `prefix_field`; otherwise values is cleared and filled with the map, as much of it
// as the datagram holds, and the result is true. Reads nothing past the datagram's
// length and allocates no more than the strings it carries.
bool read_config_response(VType::MemoryBuffer& datagram,
                          const uint8_t prefix_field[VConfig::kPrefixFieldSize], ConfigMap& values);

// A local network adapter as the broadcast and DNS methods use it (network order).
struct ConfigAdapter {
  uint32_t address = 0;
  uint32_t netmask = 0;
  uint32_t broadcast = 0;  // address | ~netmask
  friend bool operator==(const ConfigAdapter&, const ConfigAdapter&) = default;
};

inline constexpr size_t kMaxConfigAdapters = 16;

// Of the interfaces given, the Ethernet-like and loopback ones, each with its first IPv4
// address, in the order given, at most 16.
std::vector<ConfigAdapter> configuration_adapters(const std::vector<port::Ipv4Adapter>& interfaces);
// The same of this machine's interfaces.
std::vector<ConfigAdapter> configuration_adapters();

// The first adapter whose network (address & netmask) holds `server`; nullptr if none.
const ConfigAdapter* adapter_for_server(const std::vector<ConfigAdapter>& adapters,
                                        uint32_t server);

// What one fetch goes by. from_parameters() reads the local sources only.
struct FetchSettings {
  bool cluster = false;                   // server_unicast_addresses has a value
  std::set<InetAddress> cluster_servers;  // unicast_proxy_addresses(port)
  bool disable_dns = false;
  std::string dns_name = "vornhalt-config";
  int dns_timeout_ms = 3000;          // a resolver that takes longer counts as no answer
  bool trace = false;                 // trace_config_protocol
  uint16_t port = kConfigServerPort;  // host order
  std::string prefix;                 // the platform prefix
  std::vector<ConfigAdapter> adapters;

  static FetchSettings from_parameters();
};

// The time-out of each attempt after one of `previous` seconds, and whether the warning
// comes first.
double next_fetch_timeout(double previous);
bool warn_before_next_attempt(double previous);
inline constexpr double kFirstFetchTimeout = 0.1;

class GlobalConfiguration {
 public:
  // One pass over the methods (values, time-out in seconds) -> whether a server answered.
  using Attempt = std::function<bool(ConfigMap& values, double timeout)>;

  struct Options {
    // nullopt: FetchSettings::from_parameters() when the fetch starts.
    std::optional<FetchSettings> settings;
    // The output suppressed during the search; nullptr: the process's.
    MulticastMonitorOutput* output = nullptr;
    // The store whose parameters the dump lists; nullptr: the process store, and the
    // dump follows trace_config_protocol as the process reads it.
    const VConfig::ConfigStore* store = nullptr;
    // Replaces fetch_attempt (tests of the retry schedule).
    Attempt attempt;
  };

  // The process's state, created on first use.
  static GlobalConfiguration& instance();

  GlobalConfiguration() : GlobalConfiguration(Options{}) {}
  explicit GlobalConfiguration(Options options);
  GlobalConfiguration(const GlobalConfiguration&) = delete;
  GlobalConfiguration& operator=(const GlobalConfiguration&) = delete;

  // The global source: loads first if needed, then looks name up.
  bool lookup(std::string_view name, std::string& value) EXCLUDES(mutex_);

  // Fetches the map unless it is loaded; returns once some server answered.
  void load() EXCLUDES(mutex_);

  bool loaded() const { return loaded_.load(std::memory_order_acquire); }
  // REQUIRES: loaded().
  const ConfigMap& values() const { return values_; }

  // One pass over the methods with `timeout` seconds for each wait.
  bool fetch_attempt(ConfigMap& values, double timeout);
  // One request to `server` and the wait for a valid response from anyone.
  bool exchange(UDPSocket& socket, const InetAddress& server, ConfigMap& values, double timeout);

 private:
  void use_settings(const FetchSettings& settings);
  bool await_response(UDPSocket& socket, ConfigMap& values, double timeout);
  void trace(std::string_view text) const;
  void after_load(const std::set<std::string>& names);

  Options options_;
  FetchSettings settings_;  // given, or read from the parameters when the fetch starts
  uint8_t prefix_field_[VConfig::kPrefixFieldSize] = {};
  VThread::Mutex mutex_;
  std::atomic<bool> loaded_{false};
  ConfigMap values_;  // written only before loaded_ is set
  VType::InternalMemoryBuffer buffer_{kConfigDatagramCapacity};
};

// The global source of the configuration store: GlobalConfiguration::instance().lookup.
bool global_lookup(std::string_view name, std::string& value);

// Installs global_lookup as the store's global source, unless the local switch
// disable_global_configuration is set (then the global source stays empty and nothing
// waits for a server). Returns whether it installed. Programs call it at start, right
// after VConfig::startup(); nothing installs it by default.
bool install_global_configuration();

// The read/write lock misuse reporter installed after loading: unless rwlock_errors
// (local) is 0, writes "rwlock in inconsistent state " and the message on "fatal"
// (without ending the process).
void report_rwlock_misuse(std::string_view message);

}  // namespace VIO
