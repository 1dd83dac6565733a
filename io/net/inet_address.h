// InetAddress: an IPv4 UDP endpoint, and the process's address lookups.
//
// Both fields are kept in network byte order, exactly as they sit in a socket address,
// so converting to and from one never swaps bytes. Use net_port()/host_port() to cross
// between host and network order. The zero value (address 0, port 0) means no address.
//
// Ordering (for sets) compares the address as the unsigned 32-bit integer its stored
// bytes make, then the port likewise.
//
// Wire form, wherever a message carries an address: 6 raw bytes, the 4 address bytes
// then the 2 port bytes, both already in network order (a byte block, not the integer
// encoding).
//
// Text form (the monitor insertion): the dotted quad, ":", the port in host order as an
// unsigned decimal, e.g. "10.1.2.3:49981".
//
// Thread safety: InetAddress is a plain value. The functions below may be called from
// any thread; every conversion to text is serialised by the process's address-text lock.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <string_view>

#include "vornhalt/type/byte_order.h"
#include "vornhalt/type/sink.h"
#include "vornhalt/type/source.h"

namespace VIO {

// Host order to network order and back, for ports (16 bits) and addresses (32 bits).
inline constexpr uint16_t net_port(uint16_t host) {
  return std::endian::native == std::endian::little
             ? static_cast<uint16_t>((host >> 8) | (host << 8))
             : host;
}
inline constexpr uint16_t host_port(uint16_t net) { return net_port(net); }
inline constexpr uint32_t net_address(uint32_t host) {
  return std::endian::native == std::endian::little
             ? ((host >> 24) | ((host >> 8) & 0xff00u) | ((host << 8) & 0xff0000u) | (host << 24))
             : host;
}
inline constexpr uint32_t host_address(uint32_t net) { return net_address(net); }

// The address a.b.c.d in network order.
inline constexpr uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return net_address((uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d);
}

struct InetAddress {
  uint32_t address = 0;  // network order
  uint16_t port = 0;     // network order

  constexpr InetAddress() = default;
  constexpr InetAddress(uint32_t net_address_value, uint16_t net_port_value)
      : address(net_address_value), port(net_port_value) {}
  // resolve_host(text), address 0 when it fails; `port_host_order` in host order.
  InetAddress(std::string_view text, uint16_t port_host_order);

  // First octet in 224..239.
  constexpr bool is_multicast() const { return (address & 0xf0u) == 0xe0u; }
  constexpr bool is_zero() const { return address == 0 && port == 0; }

  friend constexpr auto operator<=>(const InetAddress&, const InetAddress&) = default;
  friend constexpr bool operator==(const InetAddress&, const InetAddress&) = default;
};

inline constexpr size_t kInetAddressWireSize = 6;

// The 6-byte wire form; the usual deferred-error results of the sink and source. A read
// that fails leaves `a` as it was.
bool put_inet_address(VType::Sink& sink, const InetAddress& a);
bool get_inet_address(VType::Source& source, InetAddress& a);

// "a.b.c.d:port".
std::ostream& operator<<(std::ostream& out, const InetAddress& a);

// The dotted-quad text of `address` (network order).
std::string address_text(uint32_t address);

// Turns a text into an address: leading blanks are skipped and a dotted quad that gives
// a non-zero address is taken as it is. Otherwise, when the whole text is empty or
// "localhost", the answer is this machine's chosen interface address if one is known,
// else the lookup of its host name. Any other text is looked up as a host name. A lookup
// answers with its first address other than 127.0.0.1; a lookup that fails returns
// false with the parse result, one that finds only 127.0.0.1 returns false with it.
struct ResolvedHost {
  bool ok = false;
  uint32_t address = 0;  // network order
};
ResolvedHost resolve_host(std::string_view text);

// The dotted-quad text of the first address of host `name` other than 127.0.0.1 (the
// chosen interface address for "" and "localhost" when known); "" when there is none.
std::string host_address_text(std::string_view name);

// The servers that relay multicast traffic to unicast clients (server_unicast_addresses),
// each with port `port_host_order`. Empty for port 0, in local mode, or when the
// parameter is empty. The parameter is read and resolved once per process.
std::set<InetAddress> unicast_proxy_addresses(uint16_t port_host_order);

}  // namespace VIO
