// SetMemoryBuffer and SetMemorySource: the memory buffer and source of the file layer.
//
// They are the fixed-array buffer and the memory source under names of their own, so the
// file layer's buffers can be told apart from message buffers; they change no behaviour.
//
// Thread safety: none, as their bases.
#pragma once

#include <cstdint>

#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_source.h"

namespace VIO {

class SetMemoryBuffer : public VType::InternalMemoryBuffer {
 public:
  using VType::InternalMemoryBuffer::InternalMemoryBuffer;
  ~SetMemoryBuffer() override;
};

class SetMemorySource : public VType::MemorySource {
 public:
  using VType::MemorySource::MemorySource;
  ~SetMemorySource() override;
};

}  // namespace VIO
