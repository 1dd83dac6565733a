// MemorySource: reads the wire form of values from a MemoryBuffer.
//
// Reading starts at offset 0 and moves position() forward; each byte is read once, there
// is no rewind. A read that would go past length() records ReadError and consumes
// nothing. get_bool consumes its byte and then records ReadProtocolError if the byte is
// neither 0 nor 1. get_string consumes the 4-byte length; if the characters are not all
// there (or exceed the bound) it records ReadError and leaves them unread.
// Invariant while no error is recorded: available() + position() == length().
//
// The buffer's length is read afresh on every call, so a user that refills the buffer
// (setting its length) may keep reading. The typed operations read the buffer directly;
// they are final so that calls through a MemorySource inline.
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

class MemorySource : public FixedSource<MemorySource> {
 public:
  // REQUIRES: `buffer` is not null and outlives the source unless `owns_target` is set,
  // in which case the source deletes it.
  MemorySource(MemoryBuffer* buffer, bool owns_target)
      : FixedSource(buffer, owns_target), buffer_(buffer) {}
  explicit MemorySource(std::unique_ptr<MemoryBuffer> buffer)
      : MemorySource(buffer.release(), true) {}

  MemoryBuffer* buffer() const { return buffer_; }
  // Offset of the next byte to read.
  uint32_t position() const { return position_; }

  uint32_t available() final {
    return buffer_->length_ > position_ ? buffer_->length_ - position_ : 0;
  }
  bool at_end() final { return position_ >= buffer_->length_; }

  bool get_bytes(uint32_t length, void* dest) final {
    if (error_ != kNoError) return false;
    if (uint64_t{position_} + length > buffer_->length_) return short_read();
    if (length > 0) std::memcpy(dest, buffer_->data_ + position_, length);
    position_ += length;
    return true;
  }
  // The next `length` bytes where they lie in the buffer, or null when fewer are left or
  // an error is recorded; nothing is consumed. For readers that work on the buffer's
  // memory in place (a decrypting source, say), which then consume with skip().
  const uint8_t* peek(uint32_t length) const {
    if (error_ != kNoError || uint64_t{position_} + length > buffer_->length_) return nullptr;
    return buffer_->data_ + position_;
  }
  // REQUIRES: peek(length) is not null.
  void skip(uint32_t length) { position_ += length; }

 protected:
  // Straight from the buffer, checked before the string is sized, so a length taken
  // from bad data never allocates more than the buffer holds.
  bool get_characters(std::string& value, uint32_t length) final;

 private:
  friend class FixedSource<MemorySource>;

  template <class T>
  bool get_fixed(T& value) {
    if (error_ != kNoError) return false;
    if (uint64_t{position_} + sizeof(T) > buffer_->length_) return short_read();
    value = load_wire<T>(buffer_->data_ + position_);
    position_ += sizeof(T);
    return true;
  }

  // Records ReadError; returns false. Inline and free of calls, so that a source on the
  // stack does not escape and its position can stay in a register during a run of reads.
  bool short_read() {
    error_ = kReadError;
    return false;
  }

  MemoryBuffer* buffer_;
  uint32_t position_ = 0;
};

}  // namespace VType
