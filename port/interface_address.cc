/*
 * Walks the system's interface list up to the first usable address, noting on the way whether
 * loopback was up as a fallback.
 */
#include "vornhalt/port/interface_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace port {

uint32_t primary_interface_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  uint32_t found = 0;
  bool loopback_up = false;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address is listed with a null ifa_addr.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) != 0) {
      loopback_up = true;
      continue;
    }
    uint32_t a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if (a != 0) {
      found = a;
      break;
    }
  }
  ::freeifaddrs(list);
  // INADDR_LOOPBACK is in host byte order, unlike the addresses in the list.
  if (found == 0 && loopback_up) found = htonl(INADDR_LOOPBACK);
  return found;
}

}  // namespace port
