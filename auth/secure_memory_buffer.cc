/*
 * Allocates without exceptions, and wipes each heap block over its full capacity before freeing
 * it, as bytes past length_ may hold earlier contents.
 */
#include "vornhalt/auth/secure_memory_buffer.h"

#include <cstring>
#include <new>

#include "vornhalt/auth/secure_buffer.h"

namespace VAuth {

SecureMemoryBuffer::SecureMemoryBuffer(uint32_t initial_capacity) {
  data_ = initial_capacity == 0 ? nullptr : new (std::nothrow) uint8_t[initial_capacity];
  capacity_ = data_ != nullptr ? initial_capacity : 0;
}

SecureMemoryBuffer::~SecureMemoryBuffer() {
  if (data_ != nullptr) secure_wipe(data_, capacity_);
  delete[] data_;
}

bool SecureMemoryBuffer::reserve(uint32_t n) {
  if (capacity_ >= n) return true;
  // Doubles in 64 bits, so passing 2^31 cannot wrap to 0 and loop forever; from 16, a request for
  // 100 gives 128.
  uint64_t c = capacity_ == 0 ? 16 : capacity_;
  while (c < n) c *= 2;
  if (c > UINT32_MAX) c = UINT32_MAX;
  auto* grown = new (std::nothrow) uint8_t[c];
  // On failure the old block, its length and its capacity stay as they were.
  if (grown == nullptr) return false;
  if (length_ > 0) std::memcpy(grown, data_, length_);
  if (data_ != nullptr) secure_wipe(data_, capacity_);
  delete[] data_;
  data_ = grown;
  capacity_ = static_cast<uint32_t>(c);
  return true;
}

void SecureMemoryBuffer::wipe() {
  if (data_ != nullptr) secure_wipe(data_, length_);
  length_ = 0;
}

}  // namespace VAuth
