#include "vornhalt/type/secure_wipe.h"

#include <cstring>

namespace VType {

void secure_wipe(void* p, std::size_t n) noexcept {
  if (n == 0) return;
  std::memset(p, 0, n);
  // The empty assembly statement claims to read the memory behind p, so the stores
  // above are not dead to the optimiser, whatever happens to the memory next.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace VType
