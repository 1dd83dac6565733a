/*
 * Allocates, grows and frees the arrays behind the buffers. A constructor that ends up without an
 * array sets the capacity to 0, so a user that tests the capacity before writing does not reach a
 * null pointer. After construction only a successful DynamicMemoryBuffer::reserve() changes the
 * array or the capacity. The concrete destructors free the array, as the base one does not.
 */
#include "vornhalt/type/memory_buffer.h"

#include <cstring>
#include <new>

namespace VType {

MemoryBuffer::~MemoryBuffer() = default;

namespace {

// Failure gives null instead of an exception; callers turn it into capacity 0 or a false return.
uint8_t* allocate(uint32_t n) { return n == 0 ? nullptr : new (std::nothrow) uint8_t[n]; }

}  // namespace

DynamicMemoryBuffer::DynamicMemoryBuffer(uint32_t initial_capacity) {
  data_ = allocate(initial_capacity);
  capacity_ = data_ != nullptr ? initial_capacity : 0;
}

DynamicMemoryBuffer::~DynamicMemoryBuffer() { delete[] data_; }

bool DynamicMemoryBuffer::reserve(uint32_t n) {
  if (capacity_ >= n) return true;
  // Doubling in 64 bits: near the 4 GiB limit the last step is cut to the largest
  // 32-bit capacity rather than wrapping to 0.
  uint64_t c = capacity_ == 0 ? 16 : capacity_;
  while (c < n) c *= 2;
  if (c > UINT32_MAX) c = UINT32_MAX;
  uint8_t* grown = allocate(static_cast<uint32_t>(c));
  if (grown == nullptr) return false;
  // With nothing in use data_ may be null, which memcpy does not accept even for 0 bytes.
  if (length_ > 0) std::memcpy(grown, data_, length_);
  delete[] data_;
  data_ = grown;
  capacity_ = static_cast<uint32_t>(c);
  return true;
}

bool StaticMemoryBuffer::reserve(uint32_t n) { return capacity_ >= n; }

ExternalMemoryBuffer::ExternalMemoryBuffer(uint32_t capacity, uint8_t* data, uint32_t length,
                                           bool owns)
    : owns_(owns) {
  data_ = data;
  capacity_ = data != nullptr ? capacity : 0;
  length_ = length < capacity_ ? length : capacity_;
}

ExternalMemoryBuffer::~ExternalMemoryBuffer() {
  if (owns_) delete[] data_;
}

InternalMemoryBuffer::InternalMemoryBuffer(uint32_t capacity) {
  data_ = allocate(capacity);
  capacity_ = data_ != nullptr ? capacity : 0;
}

InternalMemoryBuffer::~InternalMemoryBuffer() { delete[] data_; }

}  // namespace VType
