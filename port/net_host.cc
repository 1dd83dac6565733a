/*
 * Answers questions about names, addresses and interfaces through the C library, copying results
 * into values the caller owns and freeing the system's lists before returning. The lookup with a
 * time limit runs the plain one on a detached thread and waits for its answer in a shared block.
 * The adapter list needs two passes, since an interface's hardware type and its IPv4 addresses
 * come in separate entries. The loopback guard relies on the list of interface names, which does
 * not depend on addresses.
 */
#include "vornhalt/port/net_host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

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
  // gethostname need not terminate a name that it cuts short, so the extra byte guarantees an end.
  char name[257];
  if (gethostname(name, 256) != 0) return std::nullopt;
  name[256] = '\0';
  return std::string(name);
}

std::optional<std::vector<uint32_t>> lookup_ipv4(const char* name) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  // Asking for one socket type keeps the resolver from listing an address once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0) return std::nullopt;
  std::vector<uint32_t> out;
  for (const addrinfo* p = list; p != nullptr; p = p->ai_next) {
    if (p->ai_family != AF_INET || p->ai_addr == nullptr) continue;
    uint32_t a;
    std::memcpy(&a, &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr, 4);
    bool seen = false;
    // Only the first occurrence of an address is kept, so the resolver's order survives.
    for (uint32_t b : out) seen = seen || b == a;
    if (!seen) out.push_back(a);
  }
  freeaddrinfo(list);
  return out;
}

std::optional<std::vector<uint32_t>> lookup_ipv4_within(const std::string& name, int timeout_ms) {
  // The resolver cannot be interrupted, so the lookup runs on a thread of its own that
  // may outlive the wait; what both sides share lives as long as the longer of them.
  struct Pending {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::optional<std::vector<uint32_t>> answer;
  };
  auto pending = std::make_shared<Pending>();
  try {
    // `name` is captured by copy because the caller's string may be gone while a late lookup still
    // reads it.
    std::thread([pending, name] {
      std::optional<std::vector<uint32_t>> answer = lookup_ipv4(name.c_str());
      // The mutex is taken only after the lookup has finished. Holding it during the lookup would
      // keep the waiting side from returning at its timeout.
      std::lock_guard<std::mutex> hold(pending->mutex);
      pending->answer = std::move(answer);
      pending->done = true;
      pending->done_changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return lookup_ipv4(name.c_str());  // no thread to spare: wait for the resolver
  }
  std::unique_lock<std::mutex> hold(pending->mutex);
  // The predicate handles an answer that arrived before the wait began as well as spurious
  // wake-ups.
  if (!pending->done_changed.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                      [&] { return pending->done; }))
    return std::nullopt;
  return std::move(pending->answer);
}

namespace {

uint32_t ipv4_of(const sockaddr* sa) {
  // 0 stands for an absent address or one of another family, so a missing netmask or broadcast
  // address ends up as 0.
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
  // The hardware type of each interface comes with its link-layer entry.
  std::set<std::string> ethernet;
  for (const ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_PACKET || p->ifa_name == nullptr)
      continue;
    if (reinterpret_cast<const sockaddr_ll*>(p->ifa_addr)->sll_hatype == ARPHRD_ETHER)
      ethernet.insert(p->ifa_name);
  }
  // Each address makes its own adapter, so an interface with two IPv4 addresses appears twice
  // under one name.
  for (const ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
    if ((p->ifa_flags & IFF_UP) == 0) continue;
    Ipv4Adapter a;
    a.name = p->ifa_name != nullptr ? p->ifa_name : "";
    a.address = ipv4_of(p->ifa_addr);
    a.netmask = ipv4_of(p->ifa_netmask);
    // The system keeps the broadcast address and the peer address of a point-to-point link in the
    // same field; the flag tells that it holds a broadcast address.
    if ((p->ifa_flags & IFF_BROADCAST) != 0) a.broadcast = ipv4_of(p->ifa_broadaddr);
    a.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
    a.ethernet = ethernet.count(a.name) != 0;
    out.push_back(std::move(a));
  }
  freeifaddrs(list);
  return out;
}

bool only_loopback_visible(std::string* other) {
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) {
    // An unreadable list counts as a failure, so require_only_loopback refuses to run when it
    // cannot tell.
    if (other != nullptr) *other = "(the interface list cannot be read)";
    return false;
  }
  bool only_lo = true;
  // The array ends with an entry whose index is 0 and whose name is null.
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
  // _Exit runs no exit handlers or static destructors and may leave streams unflushed, so the
  // message is pushed out first.
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace port
