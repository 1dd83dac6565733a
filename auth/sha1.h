// SHA-1 (FIPS 180-4), streaming: any number of update() calls, then final(); or hash()
// of one message. The interface is BlockHash's (see block_hash.h).
//
// The state holds message bytes that may be secret (the handshake hashes passwords), so
// it is wiped by final() and by the destructor.
//
// Thread safety: none; one hash computation belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vornhalt/auth/block_hash.h"

namespace VAuth {

namespace internal {
struct SHA1Core {
  static constexpr std::size_t kWords = 5;
  static constexpr uint32_t kInitial[kWords] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476,
                                                0xc3d2e1f0};
  static void compress(uint32_t* state, const uint8_t* data, std::size_t blocks);
};
}  // namespace internal

class SHA1 final : public internal::BlockHash<internal::SHA1Core> {};

}  // namespace VAuth
