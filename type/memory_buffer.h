// Memory buffers: a byte array with a length (bytes in use) and a capacity.
//
// MemorySink appends to a buffer and MemorySource reads from one (memory_sink.h,
// memory_source.h). The kinds differ in who owns the bytes and whether they can grow:
//   DynamicMemoryBuffer   owns its array and grows by doubling;
//   ExternalMemoryBuffer  wraps memory given by the caller (a received datagram, a
//                         decrypted block), owned or not, never grows;
//   InternalMemoryBuffer  owns a fixed array allocated at construction, never grows.
// Invariant: length() <= capacity(); data() is null only when capacity() is 0.
//
// Thread safety: none; a buffer and its sink or source belong to one thread at a time.
#pragma once

#include <cstdint>
#include <span>

namespace VType {

class MemoryBuffer {
 public:
  MemoryBuffer(const MemoryBuffer&) = delete;
  MemoryBuffer& operator=(const MemoryBuffer&) = delete;
  virtual ~MemoryBuffer();

  // Makes capacity() at least n, keeping the first length() bytes. False if that is not
  // possible (a fixed buffer that is too small, or a failed allocation).
  virtual bool reserve(uint32_t n) = 0;

  uint8_t* data() const { return data_; }
  uint32_t length() const { return length_; }
  uint32_t capacity() const { return capacity_; }
  // The bytes in use, for handing the buffer on once writing is done.
  std::span<uint8_t> bytes() const { return {data_, length_}; }

  // For users that reuse a buffer (a sink never shrinks it). Values above capacity()
  // are clamped to it.
  void set_length(uint32_t n) { length_ = n <= capacity_ ? n : capacity_; }

 protected:
  MemoryBuffer() = default;

  uint8_t* data_ = nullptr;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;

  // The memory sink and source work on the fields directly, so that a value costs a
  // bounds test and a store rather than a virtual call.
  friend class MemorySink;
  friend class MemorySource;
};

// Owns its array and grows: reserve(n) starts from the capacity (16 when it is 0) and
// doubles until n fits, then copies the bytes in use into the new array.
class DynamicMemoryBuffer : public MemoryBuffer {
 public:
  // Allocates `initial_capacity` bytes (capacity 0 if the allocation fails); length 0.
  explicit DynamicMemoryBuffer(uint32_t initial_capacity);
  ~DynamicMemoryBuffer() override;

  // On a failed allocation the old array is kept and false returned.
  bool reserve(uint32_t n) override;
};

// A buffer that never grows: reserve(n) is true when n already fits.
class StaticMemoryBuffer : public MemoryBuffer {
 public:
  bool reserve(uint32_t n) override;

 protected:
  StaticMemoryBuffer() = default;
};

// Wraps memory given by the caller.
class ExternalMemoryBuffer : public StaticMemoryBuffer {
 public:
  // capacity is 0 when `data` is null; length is min(capacity, length). When `owns` is
  // set the buffer frees `data` with delete[] on destruction.
  // REQUIRES: `data` (if not null) has `capacity` bytes and outlives the buffer unless
  // owned; owned memory was allocated with new uint8_t[].
  ExternalMemoryBuffer(uint32_t capacity, uint8_t* data, uint32_t length, bool owns);
  ~ExternalMemoryBuffer() override;

  bool owns() const { return owns_; }

 private:
  bool owns_;
};

// Owns a fixed array allocated at construction.
class InternalMemoryBuffer : public StaticMemoryBuffer {
 public:
  // Allocates `capacity` bytes; capacity 0 if the allocation gave nothing; length 0.
  explicit InternalMemoryBuffer(uint32_t capacity);
  ~InternalMemoryBuffer() override;
};

}  // namespace VType
