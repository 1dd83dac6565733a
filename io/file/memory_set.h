// SetMemoryBuffer and SetMemorySource: the memory buffer and source of the file layer.
//
// They are the fixed-array buffer and the memory source under names of their own, so the
// file layer's buffers can be told apart from message buffers. The buffer wipes its whole
// array (secure_wipe) before it is freed: a file's buffer carries whatever was read or
// written, the credentials file's pair among them.
//
// Thread safety: none, as their bases.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_source.h"

namespace VIO {

class SetMemoryBuffer : public VType::InternalMemoryBuffer {
 public:
  using VType::InternalMemoryBuffer::InternalMemoryBuffer;
  ~SetMemoryBuffer() override;

  // Tests: called with each array after its wipe, just before it is freed (null: none).
  using ReleaseObserver = void (*)(const uint8_t* block, std::size_t size);
  static void TEST_set_release_observer(ReleaseObserver observer);
};

class SetMemorySource : public VType::MemorySource {
 public:
  using VType::MemorySource::MemorySource;
  ~SetMemorySource() override;
};

}  // namespace VIO
