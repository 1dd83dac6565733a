#include "vornhalt/io/finder/host_word.h"

#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/net/network_mode.h"
#include "vornhalt/port/net_host.h"

namespace VIO {

uint32_t machine_host_word() {
  // Making the interface choice first lets it decide, as it does for sockets: local
  // mode names the machine 127.0.0.1, platform_interface the address it gives.
  multicast_interface();
  if (const uint32_t address = InetAddress("", 0).address; address != 0) return address;

  // The host name often resolves to loopback only (/etc/hosts); the interfaces still
  // say what the machine is called on the network. A machine (or network namespace)
  // with loopback alone cannot send its Ids anywhere else, so 127.0.0.1 names it well
  // enough.
  bool loopback = false;
  for (const port::Ipv4Adapter& adapter : port::ipv4_adapters()) {
    if ((adapter.address & 0xff) == 127) {
      loopback = true;
    } else if (adapter.address != 0) {
      return adapter.address;
    }
  }
  return loopback ? ipv4(127, 0, 0, 1) : 0;
}

}  // namespace VIO
