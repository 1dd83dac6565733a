// SecureBuffer: a byte buffer for secrets (passwords, stored password hashes, keys,
// cipher block state), zeroed before its memory is given back.
//
// The buffer owns a heap block of size() bytes (plus one zero byte after them, so that a
// password can be handed on as a terminated string). It tracks whether its bytes are
// known to be all zero: construction with a size gives zeroed bytes and sets clean();
// every access to data() clears it, since the caller may now have written a secret;
// wipe() zeroes the bytes and sets it again. Destruction wipes, then frees.
//
// assign() and copying hold at most kMaxLength bytes; longer input is cut there.
//
// Wire form: put_begin(), put_int32(size), put_bytes(size, data), put_end(). Reading
// accepts at most kMaxLength bytes; a longer length is a protocol error (2) that leaves
// the buffer unchanged.
//
// secure_wipe (type/secure_wipe.h) zeroes memory in a way the compiler may not drop as
// a dead store, even when the memory is freed or goes out of scope right afterwards.
//
// Thread safety: none; a buffer belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vornhalt/type/secure_wipe.h"

namespace VType {
class Sink;
class Source;
}  // namespace VType

namespace VAuth {

using VType::secure_wipe;

class SecureBuffer {
 public:
  static constexpr uint32_t kMaxLength = 1024;

  SecureBuffer() = default;
  // `size` zero bytes; clean() is true.
  explicit SecureBuffer(uint32_t size);
  // Copies are assign() from the other buffer's bytes.
  SecureBuffer(const SecureBuffer& other);
  SecureBuffer& operator=(const SecureBuffer& other);
  // Moving hands the block over without copying it; `other` is left empty and clean.
  SecureBuffer(SecureBuffer&& other) noexcept;
  SecureBuffer& operator=(SecureBuffer&& other) noexcept;
  ~SecureBuffer();

  uint32_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  // The bytes (null when size() is 0). Clears clean().
  uint8_t* data();
  const uint8_t* data() const;
  bool clean() const { return clean_; }

  // Zeroes the bytes and sets clean().
  void wipe();
  // Wipes, then holds a copy of the first min(n, kMaxLength) bytes. Clears clean().
  void assign(const void* bytes, uint32_t n);
  // Wipes, then holds `n` zero bytes (freed when n is 0). Sets clean().
  void resize(uint32_t n);

  // The wire form (see above). put returns the sink's result; get is true when a whole
  // buffer was read, and records ReadProtocolError for a length above kMaxLength.
  bool put(VType::Sink& sink) const;
  bool get(VType::Source& source);

  // For tests: called with the block and its size after the wipe and before the free,
  // so a test can see what is left in memory that is about to be given back.
  using ReleaseObserver = void (*)(const uint8_t* block, std::size_t size);
  static void TEST_set_release_observer(ReleaseObserver observer);

 private:
  void release();
  void allocate(uint32_t n);

  uint32_t len_ = 0;
  uint8_t* data_ = nullptr;  // len_ + 1 bytes, or null when len_ is 0
  mutable bool clean_ = true;
};

}  // namespace VAuth
