// CipherSource: a source that decrypts everything read through it from another source.
//
// The reverse of CipherSink. With a block cipher (block size n > 0) construction reads
// the 16-byte initialisation vector and decrypts the first block at once; a block is the
// last one when fewer than n bytes follow it in the underlying source, and its padding
// is then removed. The ciphertext must therefore be the last thing in the underlying
// source, and the source reads from its current position to its end. After every read
// that uses up a block the next block is decrypted at once, so available() and at_end()
// always describe the true end of the plaintext. With the none kind or an empty handle
// (n = 0) every read goes unchanged to the underlying source.
//
// Errors (deferred; the first one is kept):
//   1 "ReadError"  a read needs data past the end of the plaintext, or the underlying
//                  source cannot deliver a full block (truncated or empty message,
//                  stray bytes after the last block). "Cannot read a full block" goes
//                  on channel "auth" when a block cannot be read.
//   2 "ReadProtocolError"  the last block's padding is invalid (a pad byte outside 1..n,
//                  or pad bytes that differ): a wrong key or a damaged message. Its
//                  plaintext is discarded.
// With n = 0 an error of the underlying source is copied into this one.
//
// Thread safety: none; a source belongs to one thread. The decrypter may be shared.
#pragma once

#include <cstdint>

#include "vornhalt/auth/cipher.h"
#include "vornhalt/auth/secure_buffer.h"
#include "vornhalt/type/binary_source.h"
#include "vornhalt/type/memory_source.h"
#include "vornhalt/type/source.h"

namespace VAuth {

class CipherSource : public VType::BinarySource {
 public:
  // REQUIRES: `source` outlives this object (it is never owned here).
  CipherSource(VType::Source& source, Decrypter decrypter);
  ~CipherSource() override;

  // The underlying source's available() plus the plaintext left in the current block.
  // Until the last block has been decrypted this counts its padding too, so it may
  // exceed the plaintext left by up to one block (by less than two when stray bytes
  // follow the last block); at_end() is exact.
  uint32_t available() override;
  bool get_bytes(uint32_t length, void* dest) override;
  bool at_end() override;

 private:
  void read_full_block();
  void cannot_read_block();

  VType::Source& source_;
  Decrypter decrypter_;
  uint32_t n_;
  VType::MemorySource* memory_;  // source_, when it is a memory source
  SecureBuffer cipher_;          // ciphertext block being read
  SecureBuffer prev_;            // previous ciphertext block (first the vector)
  SecureBuffer plain_;           // current plaintext block
  uint32_t read_ = 0;            // offset of the next plaintext byte in plain_
  int32_t available_ = 0;
};

}  // namespace VAuth
