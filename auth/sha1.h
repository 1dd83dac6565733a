// SHA-1 (FIPS 180-4), streaming: any number of update() calls, then final().
//
// The state holds message bytes that may be secret (the handshake hashes passwords), so
// it is wiped by final() and by the destructor.
//
// Thread safety: none; one hash computation belongs to one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "auth/hash_blocks.h"

namespace VAuth {

class SHA1 {
 public:
  static constexpr std::size_t kDigestSize = 20;
  static constexpr std::size_t kBlockSize = 64;
  using Digest = std::array<uint8_t, kDigestSize>;

  SHA1() { reset(); }
  SHA1(const SHA1&) = delete;
  SHA1& operator=(const SHA1&) = delete;
  ~SHA1();

  // Starts a new message.
  void reset();
  void update(const void* data, std::size_t length);
  // Writes the digest of everything given since the last reset to digest[0..20), then
  // starts a new message.
  void final(uint8_t* digest);

  static Digest hash(const void* data, std::size_t length);

 private:
  void compress(const uint8_t* data, std::size_t blocks);

  uint32_t state_[5];
  internal::HashBlocks blocks_;
};

}  // namespace VAuth
