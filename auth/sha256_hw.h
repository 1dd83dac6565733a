// The SHA-256 compression function on the processor's SHA instructions.
//
// REQUIRES: port::cpu_has_sha(). The function is compiled for those instructions
// whatever the build flags say, and must not be called otherwise.
//
// Thread safety: a pure function over caller-owned data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VAuth::sha256_hw {

// The 64 round constants, 16-byte aligned (defined beside the plain code).
alignas(16) extern const uint32_t kRound[64];

// Runs the compression function over `blocks` 64-byte blocks at `data`, updating the
// eight state words (a..h) in place.
void compress(uint32_t* state, const uint8_t* data, size_t blocks);

}  // namespace VAuth::sha256_hw
