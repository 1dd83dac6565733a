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

#include "vornhalt/type/byte_order.h"
#include "vornhalt/type/fixed_forwarding.h"
#include "vornhalt/type/memory_buffer.h"

namespace VType {

class MemorySink : public FixedSink<MemorySink> {
 public:
  // REQUIRES: `buffer` is not null and outlives the sink unless `owns_target` is set, in
  // which case the sink deletes it.
  MemorySink(MemoryBuffer* buffer, bool owns_target)
      : FixedSink(buffer, owns_target), buffer_(buffer), length_(buffer->length_) {}
  explicit MemorySink(std::unique_ptr<MemoryBuffer> buffer) : MemorySink(buffer.release(), true) {}

  MemoryBuffer* buffer() const { return buffer_; }

  bool put_bytes(uint32_t length, const void* bytes) final {
    if (error_ != kNoError) return false;
    if (length == 0) return true;
    if (!room(length)) return false;
    std::memcpy(buffer_->data_ + length_, bytes, length);
    advance(length);
    return true;
  }
  // Room is made for the length and the characters together, so that a string that does
  // not fit leaves nothing of itself behind (not even its length).
  bool put_string(const std::string& value) final {
    if (error_ != kNoError) return false;
    const auto length = static_cast<uint32_t>(value.size());
    if (length > UINT32_MAX - 4) {
      error_ = kWriteFailed;
      return false;
    }
    if (!room(4 + length)) return false;
    store_big_endian(buffer_->data_ + length_, length);
    if (length > 0) std::memcpy(buffer_->data_ + length_ + 4, value.data(), length);
    advance(4 + length);
    return true;
  }

 private:
  friend class FixedSink<MemorySink>;

  template <class T>
  bool put_fixed(T value) {
    if (error_ != kNoError) return false;
    if (!room(sizeof(T))) return false;
    store_wire(buffer_->data_ + length_, value);
    advance(sizeof(T));
    return true;
  }

  // Makes room for k more bytes at data_ + length_; false (with error 1 recorded) when the
  // buffer cannot take them.
  //
  // The sink keeps its own copy of the buffer's length. The buffer's length stays the
  // truth (a user may reset it between writes) and is compared on every write, but the
  // address of the next write comes from the copy: when the sink lives on the stack the
  // copy stays in a register, and a run of writes does not wait on its own length stores.
  bool room(uint32_t k) {
    MemoryBuffer& b = *buffer_;
    if (b.length_ != length_ || b.capacity_ - length_ < k) {
      if (!make_room(b, k)) {
        error_ = kWriteFailed;
        return false;
      }
      length_ = b.length_;
    }
    return true;
  }
  void advance(uint32_t k) {
    length_ += k;
    buffer_->length_ = length_;
  }

  // The growth path: true when `k` more bytes fit in `b`. A static function, so that the
  // sink's address does not escape from the inlined writes.
  static bool make_room(MemoryBuffer& b, uint32_t k);

  MemoryBuffer* buffer_;
  uint32_t length_;
};

}  // namespace VType
