// The process-wide network state: the network mode, the interface for outgoing
// multicast, the machine's own address and the network start-up.
//
// Modes:
//   local mode    (standalone_mode non-zero, or the environment variable VLOCALMODE
//                 present, even empty): all traffic stays on loopback. Sockets receive
//                 only from lo and every datagram goes to 127.255.255.255 on its port,
//                 so every local program bound to that port receives it.
//   no-multicast  (no_multicast_mode non-zero): joining a group only binds its port, and
//                 sends to a group go to 127.255.255.255 on the group's port; unicast
//                 sends are unchanged.
// Both are read once, on first use, from the local configuration sources. The same first
// use applies lock_debug: when non-zero it installs the lock diagnostics' text hook
// (each text becomes a line on the "lock_debug" channel), switches that channel on and
// sets the diagnostics level to the parameter's value.
//
// Thread safety: any thread. The mode is created once under the singleton pattern. The
// interface choice is a plain process-wide value: two threads racing at the very first
// query may both compute it (they compute the same value).
#pragma once

#include <cstdint>

namespace VIO {

struct NetworkMode {
  bool local_mode = false;
  bool no_multicast = false;
  bool initialised = false;
};

// The mode, computed on the first call.
const NetworkMode& network_mode();

// The interface address (network order) for outgoing multicast; 0 lets the stack choose.
// Chosen on the first call: 127.0.0.1 in local mode, else platform_interface resolved
// when that is set, else 0. Every call writes "Multicast interface N" on "udp".
uint32_t multicast_interface();

// This machine's address (network order) as the interface choice left it; 0 until known.
uint32_t local_host_address();

// The configuration client's report of the interface through which it reached its
// server (network order). Taken unless local mode or platform_interface decided the
// interface; sockets created earlier keep what they were given.
void use_configuration_interface(uint32_t interface_address);

// 127.255.255.255 in network order: where local mode (and no-multicast mode, for groups)
// sends.
uint32_t loopback_broadcast();

// Once per process: the socket layer's start-up, the network monitor output, and the
// clock's use_performance_timers switch. Every lookup function calls it.
void network_startup();

}  // namespace VIO
