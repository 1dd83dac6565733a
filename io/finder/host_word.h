// The word that names this machine in the Ids it makes (see io/finder/id.h).
//
// Thread safety: any thread.
#pragma once

#include <cstdint>

namespace VIO {

// This machine's IPv4 address as a 32-bit word in network byte order: the address of
// "" as the socket layer resolves it (the chosen interface, else the host name's first
// address other than 127.0.0.1), else the first non-loopback interface's, else
// 127.0.0.1 on a machine with loopback only; 0 when none of these gives one.
uint32_t machine_host_word();

}  // namespace VIO
