#include "vornhalt/port/net_host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace port {

std::optional<uint32_t> parse_ipv4(const char* text) {
  const in_addr_t a = inet_addr(text);
  if (a == INADDR_NONE) return std::nullopt;
  return static_cast<uint32_t>(a);
}

std::string ipv4_text(uint32_t address) {
  in_addr a;
  a.s_addr = address;
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return {};
  return text;
}

std::optional<std::string> host_name() {
  char name[257];
  if (gethostname(name, 256) != 0) return std::nullopt;
  name[256] = '\0';
  return std::string(name);
}

std::optional<std::vector<uint32_t>> lookup_ipv4(const char* name) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0) return std::nullopt;
  std::vector<uint32_t> out;
  for (const addrinfo* p = list; p != nullptr; p = p->ai_next) {
    if (p->ai_family != AF_INET || p->ai_addr == nullptr) continue;
    uint32_t a;
    std::memcpy(&a, &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr, 4);
    bool seen = false;
    for (uint32_t b : out) seen = seen || b == a;
    if (!seen) out.push_back(a);
  }
  freeaddrinfo(list);
  return out;
}

namespace {

uint32_t ipv4_of(const sockaddr* sa) {
  if (sa == nullptr || sa->sa_family != AF_INET) return 0;
  uint32_t a;
  std::memcpy(&a, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr, 4);
  return a;
}

}  // namespace

std::vector<Ipv4Adapter> ipv4_adapters() {
  std::vector<Ipv4Adapter> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
    if ((p->ifa_flags & IFF_UP) == 0) continue;
    Ipv4Adapter a;
    a.name = p->ifa_name != nullptr ? p->ifa_name : "";
    a.address = ipv4_of(p->ifa_addr);
    a.netmask = ipv4_of(p->ifa_netmask);
    if ((p->ifa_flags & IFF_BROADCAST) != 0) a.broadcast = ipv4_of(p->ifa_broadaddr);
    out.push_back(std::move(a));
  }
  freeifaddrs(list);
  return out;
}

bool only_loopback_visible(std::string* other) {
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) {
    if (other != nullptr) *other = "(the interface list cannot be read)";
    return false;
  }
  bool only_lo = true;
  for (const struct if_nameindex* p = names; p->if_index != 0 && p->if_name != nullptr; ++p) {
    if (std::strcmp(p->if_name, "lo") != 0) {
      if (other != nullptr) *other = p->if_name;
      only_lo = false;
      break;
    }
  }
  if_freenameindex(names);
  return only_lo;
}

void require_only_loopback(const char* program) {
  std::string other;
  if (only_loopback_visible(&other)) return;
  std::fprintf(stderr,
               "%s: refusing to run: network interface '%s' is visible besides lo; "
               "run it inside the private network namespace (scripts/netns.sh)\n",
               program, other.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace port
