// SHA-256 (FIPS 180-4), streaming: any number of update() calls, then final(); or hash()
// of one message. The interface is BlockHash's (see block_hash.h).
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

#include <cstddef>
#include <cstdint>

#include "vornhalt/auth/block_hash.h"

namespace VAuth {

// True when the processor has the SHA instructions.
bool sha256_hardware_available();
// Selects the SHA instructions (where available) or the plain code for every hash from
// now on; false when the instructions were asked for and are not available.
bool set_sha256_hardware(bool use);

namespace internal {
struct SHA256Core {
  static constexpr std::size_t kWords = 8;
  static constexpr uint32_t kInitial[kWords] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  static void compress(uint32_t* state, const uint8_t* data, std::size_t blocks);
};
}  // namespace internal

class SHA256 final : public internal::BlockHash<internal::SHA256Core> {};

}  // namespace VAuth
