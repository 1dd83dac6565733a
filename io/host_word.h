// The word that names this machine in the Ids it makes (see io/id.h).
//
// Thread safety: any thread.
#pragma once

#include <cstdint>

namespace VIO {

// This machine's IPv4 address as a 32-bit word in network byte order, 0 when it has
// none. Reads the interfaces when name resolution gives nothing (see
// port/interface_address.h).
uint32_t machine_host_word();

}  // namespace VIO
