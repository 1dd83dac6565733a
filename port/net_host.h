// This machine's name, host-name lookup, address text and the list of its interfaces.
//
// Addresses are IPv4 addresses in network byte order (first octet in the lowest byte).
//
// Thread safety: every function may be called from any thread (the lookups use the
// reentrant calls; nothing returns a shared buffer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace port {

// The dotted-quad parse of the classic address call: "a.b.c.d" and its shorter and
// hexadecimal or octal forms. nullopt when the text is not an address (and for
// "255.255.255.255", which that call cannot tell from a failure).
std::optional<uint32_t> parse_ipv4(const char* text);

// "a.b.c.d".
std::string ipv4_text(uint32_t address);

// This machine's host name, at most 256 bytes; nullopt when it cannot be read.
std::optional<std::string> host_name();

// The IPv4 addresses of `name`, in the resolver's order; nullopt when the lookup fails.
std::optional<std::vector<uint32_t>> lookup_ipv4(const char* name);

// As lookup_ipv4, but gives up (nullopt) after `timeout_ms` when the resolver has not
// answered by then: the lookup goes on in the background and its answer is dropped.
std::optional<std::vector<uint32_t>> lookup_ipv4_within(const std::string& name, int timeout_ms);

// One IPv4 address of a network interface. broadcast is 0 where the interface has none.
// loopback: the interface is a loopback device; ethernet: its hardware type is Ethernet
// (as is that of most virtual interfaces: bridges, veth, tap, VLANs, Wi-Fi).
struct Ipv4Adapter {
  std::string name;
  uint32_t address = 0;
  uint32_t netmask = 0;
  uint32_t broadcast = 0;
  bool loopback = false;
  bool ethernet = false;
};

// Every IPv4 address of every interface that is up, in the system's order.
std::vector<Ipv4Adapter> ipv4_adapters();

// Whether no network interface but "lo" exists (up or down). When another is found and
// `other` is not null, its name is stored there.
bool only_loopback_visible(std::string* other = nullptr);

// For programs that open sockets in tests and benchmarks: returns when only loopback is
// visible; otherwise writes a message naming `program` and the interface to standard
// error and ends the process with status 2, so that a test started by hand outside the
// private namespace cannot reach a real network.
void require_only_loopback(const char* program);

}  // namespace port
