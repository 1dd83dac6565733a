/*
 * Serves name lookups from a map that is fetched over UDP once and then kept in memory. The first
 * lookup() finds loaded() false and enters load(), which repeats an attempt with growing time-outs
 * until a server answers; concurrent first lookups wait on the mutex. fetch_attempt() tries one
 * method after another through exchange() and await_response(), which share buffer_ for sending
 * and receiving, so a request has to be written anew after each wait. What steers the search is
 * read with get_local(), because a read through the global source would come back to the lookup
 * that is waiting for this fetch.
 */
#include "vornhalt/io/global/global_configuration.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "vornhalt/config/config_store.h"
#include "vornhalt/config/dump_parameters.h"
#include "vornhalt/config/global_source.h"
#include "vornhalt/config/parameters.h"
#include "vornhalt/io/health/scheduling_report.h"
#include "vornhalt/io/net/multicast_monitor_output.h"
#include "vornhalt/io/net/network_mode.h"
#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/thread/rwlock.h"
#include "vornhalt/thread/singleton.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"
#include "vornhalt/util/monitor.h"
#include "vornhalt/util/monitor_registry.h"
#include "vornhalt/util/platform_monitor.h"

namespace VIO {
namespace {

constexpr double kLongestFetchTimeout = 8.0;
constexpr double kWarnAfterTimeout = 2.0;
constexpr uint32_t kLocalhost = ipv4(127, 0, 0, 1);

// Suppresses the network monitor output for as long as it lives.
class Suppression {
 public:
  explicit Suppression(MulticastMonitorOutput& output) : output_(output) { output_.suppress(true); }
  ~Suppression() { output_.suppress(false); }
  Suppression(const Suppression&) = delete;
  Suppression& operator=(const Suppression&) = delete;

 private:
  MulticastMonitorOutput& output_;
};

// The first address of `name` other than 127.0.0.1, as host_address_text answers, but
// with the resolver's wait bounded.
std::optional<uint32_t> dns_address(const std::string& name, int timeout_ms) {
  const std::optional<std::vector<uint32_t>> found = port::lookup_ipv4_within(name, timeout_ms);
  if (!found) return std::nullopt;
  for (uint32_t a : *found) {
    if (a != kLocalhost) return a;
  }
  return std::nullopt;
}

}  // namespace

void write_config_request(VType::MemoryBuffer& buffer,
                          const uint8_t prefix_field[VConfig::kPrefixFieldSize]) {
  // The same buffer also receives datagrams, so its length may still be that of the last one.
  buffer.set_length(0);
  VType::MemorySink sink(&buffer, false);
  sink.put_uint32(kConfigMagic);
  sink.put_bytes(VConfig::kPrefixFieldSize, prefix_field);
}

bool read_config_response(VType::MemoryBuffer& datagram,
                          const uint8_t prefix_field[VConfig::kPrefixFieldSize],
                          ConfigMap& values) {
  VType::MemorySource source(&datagram, false);
  uint32_t magic = 0;
  // Nothing is written to values before the whole header has matched. A datagram of 9 bytes passes
  // the magic and then fails on the 16 prefix bytes.
  if (!source.get_uint32(magic) || magic != kConfigMagic) return false;
  uint8_t theirs[VConfig::kPrefixFieldSize];
  if (!source.get_bytes(VConfig::kPrefixFieldSize, theirs)) return false;
  if (std::memcmp(theirs, prefix_field, VConfig::kPrefixFieldSize) != 0) return false;

  // From here on the sender is taken as ours, so the result stays true even if the rest is
  // damaged, and the caller stops waiting.
  values.clear();
  uint32_t count = 0;
  if (!source.expect_begin() || !source.get_uint32(count)) return true;
  // Each entry is at least two 4-byte lengths, so the count never makes the loop run
  // longer than the datagram allows; a short read ends it.
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    std::string value;
    // Both strings have to be read before the entry is added, so a cut entry never leaves a name
    // with a missing value.
    if (!source.get_string(name) || !source.get_string(value)) return true;
    values.emplace(std::move(name), std::move(value));  // a repeated name keeps its first value
  }
  source.expect_end();
  return true;
}

std::vector<ConfigAdapter> configuration_adapters(
    const std::vector<port::Ipv4Adapter>& interfaces) {
  std::vector<ConfigAdapter> out;
  std::set<std::string> seen;
  for (const port::Ipv4Adapter& i : interfaces) {
    // The limit counts adapters kept, not interfaces looked at, so skipped ones use up no place.
    if (out.size() == kMaxConfigAdapters) break;
    // This test comes before the name is recorded, so an interface passed over here does not block
    // a later one of the same name.
    if (!i.ethernet && !i.loopback) continue;
    if (!seen.insert(i.name).second) continue;  // its first address only
    out.push_back({i.address, i.netmask, i.address | ~i.netmask});
  }
  return out;
}

std::vector<ConfigAdapter> configuration_adapters() {
  return configuration_adapters(port::ipv4_adapters());
}

const ConfigAdapter* adapter_for_server(const std::vector<ConfigAdapter>& adapters,
                                        uint32_t server) {
  for (const ConfigAdapter& a : adapters) {
    // The pointer refers into the caller's vector and is valid only while that vector stays
    // unchanged. A netmask of 0 matches every server.
    if ((a.address & a.netmask) == (server & a.netmask)) return &a;
  }
  return nullptr;
}

FetchSettings FetchSettings::from_parameters() {
  namespace params = VConfig::params;
  FetchSettings s;
  // Having a value is what selects the cluster methods. If the list yields no servers, an attempt
  // asks localhost only and still does not turn to DNS or broadcast.
  s.cluster = params::server_unicast_addresses.get_local() != nullptr;
  if (s.cluster) s.cluster_servers = unicast_proxy_addresses(s.port);
  s.disable_dns = params::disable_dns.get_local();
  const char* dns = params::config_server_dns_name.get_local();
  // A std::string must not be built from a null pointer, so null becomes an empty name here; the
  // default name of the struct is not kept.
  s.dns_name = dns != nullptr ? dns : "";
  s.trace = params::trace_config_protocol.get_local() != 0;
  s.prefix = VConfig::platform_prefix();
  s.adapters = configuration_adapters();
  return s;
}

// After 3.2 comes 6.4; doubling that would give 12.8, which the cap turns into 8.
double next_fetch_timeout(double previous) { return std::min(kLongestFetchTimeout, 2 * previous); }

// The argument is the time-out that just failed: 1.6 gives no warning, 3.2 does, so the first one
// precedes the 6.4 second attempt.
bool warn_before_next_attempt(double previous) { return previous >= kWarnAfterTimeout; }

GlobalConfiguration& GlobalConfiguration::instance() {
  static constinit VThread::Singleton<GlobalConfiguration> the_state;
  return the_state.get([] { return std::make_unique<GlobalConfiguration>(); });
}

GlobalConfiguration::GlobalConfiguration(Options options) : options_(std::move(options)) {
  // Settings given up front take effect at once, so fetch_attempt() and exchange() can be called
  // without load().
  if (options_.settings) use_settings(*options_.settings);
}

void GlobalConfiguration::use_settings(const FetchSettings& settings) {
  settings_ = settings;
  // prefix_field_ is derived from settings_.prefix; changing settings_ by another way would leave
  // requests and response checks on the old prefix.
  VConfig::platform_prefix_field(settings_.prefix, prefix_field_);
}

bool GlobalConfiguration::lookup(std::string_view name, std::string& value) {
  if (!loaded()) load();
  // std::less<> lets find() take the string_view without building a string. When the name is
  // missing, value is left as it was.
  auto it = values_.find(name);
  if (it == values_.end()) return false;
  value = it->second;
  return true;
}

void GlobalConfiguration::trace(std::string_view text) const {
  if (!settings_.trace) return;
  VUtil::MonitorRegistry::instance().enable("trace_config_protocol");
  VUtil::Monitor& out = VUtil::channels::trace_config_protocol();
  if (VUtil::MonitorLine line{out}) line << text;
}

bool GlobalConfiguration::await_response(UDPSocket& socket, ConfigMap& values, double timeout) {
  // The deadline is set once for the whole wait, so unrelated datagrams cannot prolong it.
  const VThread::Time deadline = VThread::now() + VThread::from_seconds(timeout);
  while (VThread::now() < deadline) {
    buffer_.set_length(0);
    InetAddress from;
    if (!socket.receive(buffer_, from, deadline)) continue;
    // The sender's address is not compared with the server asked. A late answer to an earlier
    // request on this socket therefore counts too, and the trace then names the method waiting at
    // that moment.
    if (read_config_response(buffer_, prefix_field_, values)) return true;
  }
  return false;
}

bool GlobalConfiguration::exchange(UDPSocket& socket, const InetAddress& server, ConfigMap& values,
                                   double timeout) {
  write_config_request(buffer_, prefix_field_);
  // A failed send returns without waiting, so the caller moves on to its next method immediately.
  if (!socket.send(buffer_, server)) return false;
  return await_response(socket, values, timeout);
}

bool GlobalConfiguration::fetch_attempt(ConfigMap& values, double timeout) {
  UDPSocket socket(16);
  if (!socket.bind(0)) return false;
  const uint16_t port = net_port(settings_.port);
  const InetAddress localhost(kLocalhost, port);

  // Both waits use the full time-out, so a failed cluster attempt at 0.1 s can take 0.2 s. This
  // branch always returns and never falls through to the methods below.
  if (settings_.cluster) {
    if (exchange(socket, localhost, values, timeout)) {
      trace("global source: configuration packet from localhost");
      return true;
    }
    // The wait for localhost may have overwritten buffer_. One request then serves all servers,
    // and a send that fails does not stop the others.
    write_config_request(buffer_, prefix_field_);
    for (const InetAddress& server : settings_.cluster_servers) socket.send(buffer_, server);
    if (await_response(socket, values, timeout)) {
      trace("global source: configuration packet from other machines in server cluster");
      return true;
    }
    return false;
  }

  if (settings_.disable_dns) {
    trace("DNS lookup of " + settings_.dns_name + " has been disabled via 'disable_dns' parameter");
  } else if (const std::optional<uint32_t> server =
                 dns_address(settings_.dns_name, settings_.dns_timeout_ms)) {
    if (exchange(socket, InetAddress(*server, port), values, timeout)) {
      // The interface is chosen only after an answer. A server outside every local network, such
      // as one behind a router, leaves the choice untouched.
      if (const ConfigAdapter* a = adapter_for_server(settings_.adapters, *server))
        use_configuration_interface(a->address);
      trace("global source: configuration packet via DNS lookup of " + settings_.dns_name);
      return true;
    }
  }

  if (exchange(socket, localhost, values, timeout)) {
    trace("global source: configuration packet from localhost");
    return true;
  }

  // Sending to a broadcast address needs this socket option; the methods above send to single
  // hosts and do without it.
  if (!socket.set_broadcast()) return false;
  // Each adapter costs a full wait. With a DNS address and two adapters, a failed 0.1 s attempt
  // can last four waits, 0.4 s, plus the resolver's time.
  for (const ConfigAdapter& a : settings_.adapters) {
    if (exchange(socket, InetAddress(a.broadcast, port), values, timeout)) {
      use_configuration_interface(a.address);
      trace("global source: configuration packet via broadcast configuration request");
      return true;
    }
  }
  return false;
}

void GlobalConfiguration::load() {
  VThread::ScopedLock hold(mutex_);
  // Threads that waited for the mutex while another one fetched find the map loaded here and
  // leave.
  if (loaded()) return;
  if (!options_.settings) use_settings(FetchSettings::from_parameters());
  const Attempt attempt =
      options_.attempt ? options_.attempt
                       : Attempt([this](ConfigMap& v, double t) { return fetch_attempt(v, t); });
  {
    // The suppression ends with this block, after the monitor setting has been applied and before
    // after_load() writes the dump.
    Suppression quiet(options_.output != nullptr ? *options_.output
                                                 : MulticastMonitorOutput::instance());
    double timeout = kFirstFetchTimeout;
    ConfigMap fetched;
    bool found = attempt(fetched, timeout);
    while (!found) {
      if (warn_before_next_attempt(timeout)) {
        VUtil::MonitorLine(VUtil::channels::warning())
            << "Cannot find platform configuration server.";
      }
      timeout = next_fetch_timeout(timeout);
      found = attempt(fetched, timeout);
    }
    // The map must be complete before loaded_ is set: the release store pairs with the acquire
    // load in loaded(), and readers take no lock afterwards.
    values_ = std::move(fetched);
    loaded_.store(true, std::memory_order_release);
    // This and after_load() run with mutex_ still held. As loaded_ is already true, a global
    // lookup made from them reads values_ directly instead of entering load() again.
    VUtil::apply_platform_monitor();
  }
  std::set<std::string> names;
  for (const auto& [name, value] : values_) names.insert(name);
  after_load(names);
}

void GlobalConfiguration::after_load(const std::set<std::string>& names) {
  if (options_.store == nullptr) {
    VConfig::dump_parameters(names);
  } else if (settings_.trace) {
    VConfig::write_parameter_dump(*options_.store, names);
  }
  VThread::scheduling_reporter.store(&scheduling_report, std::memory_order_release);
  VThread::set_rwlock_error_reporter(&report_rwlock_misuse);
}

bool global_lookup(std::string_view name, std::string& value) {
  return GlobalConfiguration::instance().lookup(name, value);
}

bool install_global_configuration() {
  // The switch is read locally, so deciding whether to use a server does not need one.
  if (VConfig::params::disable_global_configuration.get_local()) return false;
  VConfig::set_global_lookup(&global_lookup);
  return true;
}

void report_rwlock_misuse(std::string_view message) {
  // A local read, so reporting a misused lock cannot itself start a fetch.
  if (!VConfig::params::rwlock_errors.get_local()) return;
  VUtil::MonitorLine(VUtil::channels::fatal()) << "rwlock in inconsistent state " << message;
}

}  // namespace VIO
