// The calling process's identity as the operating system numbers it.
//
// Thread safety: any thread.
#pragma once

#include <cstdint>

namespace port {

// The process id.
uint32_t process_id();

}  // namespace port
