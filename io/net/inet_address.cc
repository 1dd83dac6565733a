/*
 * Turns text into IPv4 addresses and back, moves endpoints in and out of wire form, and keeps the
 * set of multicast relays. The text constructor, and through it the relay list, relies on
 * resolve_host; host_address_text follows similar steps but yields text. One process-wide mutex
 * covers address_text and the lookup step of resolve_host.
 */
#include "vornhalt/io/net/inet_address.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vornhalt/config/parameters.h"
#include "vornhalt/io/net/network_mode.h"
#include "vornhalt/port/net_host.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/singleton.h"
#include "vornhalt/util/monitor.h"

namespace VIO {
namespace {

// Serialises every conversion of an address to text and the lookups of resolve_host.
class InetAddressMutex : public VThread::Mutex {};

InetAddressMutex& inet_address_mutex() { return VThread::singleton_instance<InetAddressMutex>(); }

constexpr uint32_t kLoopback = ipv4(127, 0, 0, 1);

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_blank(s[i])) ++i;
  return s.substr(i);
}

// The name to look up for "" and "localhost" when no interface address is known.
std::string this_host_name() {
  std::optional<std::string> name = port::host_name();
  if (!name) return "127.0.0.1";
  auto& inet = VUtil::channels::inet();
  if (VUtil::MonitorLine line{inet}) line << "local host " << *name;
  return *name;
}

std::optional<uint32_t> first_not_loopback(const std::vector<uint32_t>& list) {
  for (uint32_t a : list)
    if (a != kLoopback) return a;
  return std::nullopt;
}

}  // namespace

InetAddress::InetAddress(std::string_view text, uint16_t port_host_order)
    : address(0), port(net_port(port_host_order)) {
  const ResolvedHost r = resolve_host(text);
  if (r.ok) address = r.address;
}

// Copies field by field, since both already hold network order and the struct may be padded beyond
// 6 bytes.
bool put_inet_address(VType::Sink& sink, const InetAddress& a) {
  uint8_t bytes[kInetAddressWireSize];
  std::memcpy(bytes, &a.address, 4);
  std::memcpy(bytes + 4, &a.port, 2);
  return sink.put_bytes(kInetAddressWireSize, bytes);
}

bool get_inet_address(VType::Source& source, InetAddress& a) {
  uint8_t bytes[kInetAddressWireSize];
  if (!source.get_bytes(kInetAddressWireSize, bytes)) return false;
  std::memcpy(&a.address, bytes, 4);
  std::memcpy(&a.port, bytes + 4, 2);
  return true;
}

std::ostream& operator<<(std::ostream& out, const InetAddress& a) {
  return out << address_text(a.address) << ':' << host_port(a.port);
}

std::string address_text(uint32_t address) {
  network_startup();
  VThread::ScopedLock hold(inet_address_mutex());
  return port::ipv4_text(address);
}

ResolvedHost resolve_host(std::string_view text) {
  network_startup();
  const std::string rest(skip_blanks(text));
  const std::optional<uint32_t> parsed = port::parse_ipv4(rest.c_str());
  if (parsed && *parsed != 0) return {true, *parsed};
  const uint32_t parse_result = parsed.value_or(0xffffffffu);

  std::string name(text);
  if (text.empty() || text == "localhost") {
    if (const uint32_t known = local_host_address(); known != 0) return {true, known};
    // Called before the lock is taken: it may write a monitor line, and the multicast monitor
    // output resolves its destination through resolve_host, which takes the same mutex.
    name = this_host_name();
  }
  VThread::ScopedLock hold(inet_address_mutex());
  const std::optional<std::vector<uint32_t>> list = port::lookup_ipv4(name.c_str());
  if (!list) return {false, parse_result};
  if (std::optional<uint32_t> a = first_not_loopback(*list)) return {true, *a};
  return {false, kLoopback};
}

std::string host_address_text(std::string_view text) {
  network_startup();
  std::string name(text);
  if (text.empty() || text == "localhost") {
    if (const uint32_t known = local_host_address(); known != 0) return address_text(known);
    name = this_host_name();
  }
  const std::optional<std::vector<uint32_t>> list = port::lookup_ipv4(name.c_str());
  if (!list) return {};
  if (std::optional<uint32_t> a = first_not_loopback(*list)) return address_text(*a);
  return {};
}

namespace {

std::unique_ptr<std::set<InetAddress>> build_proxy_list() {
  auto list = std::make_unique<std::set<InetAddress>>();
  const char* value = VConfig::params::server_unicast_addresses.get_local();
  std::string_view rest = skip_blanks(value != nullptr ? value : "");
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest =
        comma == std::string_view::npos ? std::string_view() : skip_blanks(rest.substr(comma + 1));
    if (item.empty() || item == "0") continue;
    const InetAddress a(item, 0);
    // Names that do not resolve are dropped. The port stays 0 here because unicast_proxy_addresses
    // fills in the caller's port on each call.
    if (a.address != 0) list->insert(a);
  }
  return list;
}

constinit VThread::Singleton<std::set<InetAddress>> proxy_list;

}  // namespace

std::set<InetAddress> unicast_proxy_addresses(uint16_t port_host_order) {
  std::set<InetAddress> out;
  if (port_host_order == 0 || VConfig::params::standalone_mode.get_local()) return out;
  const char* value = VConfig::params::server_unicast_addresses.get_local();
  // Returns before the list is touched, so an empty parameter does not trigger the one-time build.
  if (value == nullptr || *value == '\0') return out;
  for (const InetAddress& a : proxy_list.get(&build_proxy_list))
    out.insert(InetAddress(a.address, net_port(port_host_order)));
  return out;
}

}  // namespace VIO
