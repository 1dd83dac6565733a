#include "vornhalt/port/executable_path.h"

#include <unistd.h>

#include <vector>

namespace port {

std::string executable_path() {
  // The link's length is not known in advance: grow the buffer until the result fits.
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= 65536) return std::string();
    buf.resize(buf.size() * 2);
  }
}

}  // namespace port
