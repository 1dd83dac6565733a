#include "vornhalt/port/random.h"

#include <errno.h>
#include <sys/random.h>

#include <cstdint>
#include <cstring>

namespace port {

bool fill_random(void* dest, std::size_t length) {
  auto* p = static_cast<uint8_t*>(dest);
  std::size_t done = 0;
  while (done < length) {
    // Requests of up to 256 bytes are never cut short once the generator is seeded, but
    // larger ones may be, and a signal may interrupt the wait for the first seeding.
    ssize_t got = getrandom(p + done, length - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::memset(dest, 0, length);
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace port
