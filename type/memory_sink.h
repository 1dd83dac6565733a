// MemorySink: appends the wire form of values to a MemoryBuffer.
//
// Writes go to data() + length() and advance length(). Before every write the sink makes
// room: if the value does not fit it asks the buffer to reserve the capacity (16 when it
// is 0) doubled until the value fits, then exactly what is needed; if the buffer cannot
// grow that far it records error 1, writes nothing and leaves length() unchanged. A
// static buffer therefore fills to its capacity and then fails; a dynamic one doubles.
//
// The typed operations store directly in the buffer (a bounds test and a store per
// value, no raw call); they are final so that calls through a MemorySink inline.
// The sink never shrinks or clears the buffer; once writing is done the buffer's bytes
// may be handed on.
//
// Thread safety: none.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "type/binary_sink.h"
#include "type/byte_order.h"
#include "type/memory_buffer.h"

namespace VType {

class MemorySink : public BinarySink {
 public:
  // REQUIRES: `buffer` is not null and outlives the sink unless `owns_target` is set, in
  // which case the sink deletes it.
  MemorySink(MemoryBuffer* buffer, bool owns_target)
      : BinarySink(buffer, owns_target), buffer_(buffer) {}
  explicit MemorySink(std::unique_ptr<MemoryBuffer> buffer) : MemorySink(buffer.release(), true) {}

  MemoryBuffer* buffer() const { return buffer_; }

  bool put_bytes(uint32_t length, const void* bytes) final {
    if (error_ != kNoError) return false;
    if (length == 0) return true;
    MemoryBuffer& b = *buffer_;
    if (b.capacity_ - b.length_ < length && !make_room(length)) return false;
    std::memcpy(b.data_ + b.length_, bytes, length);
    b.length_ += length;
    return true;
  }
  bool put_bool(bool value) final { return put_fixed<uint8_t>(value ? 1 : 0); }
  bool put_double(double value) final { return put_floating(value); }
  bool put_float(float value) final { return put_floating(value); }
  bool put_uint64(const uint64_t& value) final { return put_fixed(value); }
  bool put_int64(const int64_t& value) final { return put_fixed(static_cast<uint64_t>(value)); }
  bool put_uint16(uint16_t value) final { return put_fixed(value); }
  bool put_int16(int16_t value) final { return put_fixed(static_cast<uint16_t>(value)); }
  bool put_uint8(uint8_t value) final { return put_fixed(value); }
  bool put_int8(int8_t value) final { return put_fixed(static_cast<uint8_t>(value)); }
  bool put_uint32(uint32_t value) final { return put_fixed(value); }
  bool put_int32(int32_t value) final { return put_fixed(static_cast<uint32_t>(value)); }
  bool put_string(const std::string& value) final {
    const auto length = static_cast<uint32_t>(value.size());
    return put_fixed(length) && put_bytes(length, value.data());
  }

 private:
  template <class U>
  bool put_fixed(U value) {
    if (error_ != kNoError) return false;
    MemoryBuffer& b = *buffer_;
    if (b.capacity_ - b.length_ < sizeof(U) && !make_room(sizeof(U))) return false;
    store_big_endian(b.data_ + b.length_, value);
    b.length_ += sizeof(U);
    return true;
  }
  template <class F>
  bool put_floating(F value) {
    if (error_ != kNoError) return false;
    MemoryBuffer& b = *buffer_;
    if (b.capacity_ - b.length_ < sizeof(F) && !make_room(sizeof(F))) return false;
    store_float_bytes(b.data_ + b.length_, value);
    b.length_ += sizeof(F);
    return true;
  }

  // The growth path: true when `k` more bytes fit; records error 1 otherwise.
  bool make_room(uint32_t k);

  MemoryBuffer* buffer_;
};

}  // namespace VType
