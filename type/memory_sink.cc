#include "vornhalt/type/memory_sink.h"

namespace VType {

bool MemorySink::make_room(MemoryBuffer& b, uint32_t k) {
  const uint64_t need = uint64_t{b.length_} + k;
  if (b.capacity_ >= need) return true;
  // A buffer cannot hold more than 4 GiB - 1 bytes; beyond that the write fails like any
  // other failed growth instead of wrapping the length.
  if (need <= UINT32_MAX) {
    uint64_t c = b.capacity_ == 0 ? 16 : b.capacity_;
    while (c < need) c *= 2;
    if (c > UINT32_MAX) c = UINT32_MAX;
    if (b.reserve(static_cast<uint32_t>(c)) || b.reserve(static_cast<uint32_t>(need))) {
      return b.capacity_ >= need;
    }
  }
  return false;
}

}  // namespace VType
