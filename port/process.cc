/*
 * Narrows getpid's result to an unsigned 32-bit number.
 */
#include "vornhalt/port/process.h"

#include <unistd.h>

namespace port {

uint32_t process_id() { return static_cast<uint32_t>(::getpid()); }

}  // namespace port
