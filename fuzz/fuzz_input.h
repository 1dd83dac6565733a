// The fuzzer's input as a memory source over an exact-size private copy: a read past
// the end lands outside the allocation, where AddressSanitizer reports it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_source.h"

namespace VFuzz {

struct FuzzInput {
  FuzzInput(const uint8_t* data, size_t size)
      : buffer(static_cast<uint32_t>(size), copy_of(data, size), static_cast<uint32_t>(size), true),
        source(&buffer, false) {}

  static uint8_t* copy_of(const uint8_t* data, size_t size) {
    auto* copy = new uint8_t[size];
    std::copy(data, data + size, copy);
    return copy;
  }

  VType::ExternalMemoryBuffer buffer;
  VType::MemorySource source;
};

}  // namespace VFuzz
