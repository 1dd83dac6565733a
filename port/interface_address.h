// This machine's own IPv4 address as its interfaces report it.
//
// Host-name lookup is not a reliable way to learn the machine's address on Linux:
// /etc/hosts commonly maps the host name to a loopback address only. The network
// interfaces themselves say which addresses the machine has.
//
// Thread safety: any thread.
#pragma once

#include <cstdint>

namespace port {

// The address (network byte order) of the first interface that is up, not a loopback
// interface and has an IPv4 address. When there is none but loopback (a machine or
// network namespace with loopback only) 127.0.0.1; 0 when the interfaces cannot be
// listed or none is up.
uint32_t primary_interface_address();

}  // namespace port
