// SHA-256 (FIPS 180-4), streaming: any number of update() calls, then final().
//
// The state holds message bytes that may be secret (the handshake hashes passwords), so
// it is wiped by final() and by the destructor.
//
// The compression function runs on the processor's SHA instructions where it has them,
// otherwise on 32-bit words in plain code; both give the same digests.
//
// Thread safety: none; one hash computation belongs to one thread. The choice of the
// compression code is process-wide and may be changed from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "auth/hash_blocks.h"

namespace VAuth {

// True when the processor has the SHA instructions.
bool sha256_hardware_available();
// Selects the SHA instructions (where available) or the plain code for every hash from
// now on; false when the instructions were asked for and are not available.
bool set_sha256_hardware(bool use);

class SHA256 {
 public:
  static constexpr std::size_t kDigestSize = 32;
  static constexpr std::size_t kBlockSize = 64;
  using Digest = std::array<uint8_t, kDigestSize>;

  SHA256() { reset(); }
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;
  ~SHA256();

  // Starts a new message.
  void reset();
  void update(const void* data, std::size_t length);
  // Writes the digest of everything given since the last reset to digest[0..32), then
  // starts a new message.
  void final(uint8_t* digest);

  static Digest hash(const void* data, std::size_t length);

 private:
  void compress(const uint8_t* data, std::size_t blocks);

  uint32_t state_[8];
  internal::HashBlocks blocks_;
};

}  // namespace VAuth
