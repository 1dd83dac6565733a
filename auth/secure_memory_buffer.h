// SecureMemoryBuffer: a growable memory buffer for bytes that may be secret (hash inputs
// holding a password or a shared secret). Every block it lets go of is wiped first: the
// old block when it grows, and the last one on destruction. wipe() zeroes the bytes in
// use and empties the buffer.
//
// Thread safety: none, as for every memory buffer.
#pragma once

#include <cstdint>

#include "vornhalt/type/memory_buffer.h"

namespace VAuth {

class SecureMemoryBuffer final : public VType::MemoryBuffer {
 public:
  explicit SecureMemoryBuffer(uint32_t initial_capacity);
  ~SecureMemoryBuffer() override;
  bool reserve(uint32_t n) override;
  void wipe();
};

}  // namespace VAuth
