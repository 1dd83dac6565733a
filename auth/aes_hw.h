// The hardware core of AES: the processor's AES round instructions.
//
// Round keys are stored as 16-byte blocks, in the order the instructions consume them:
// for decryption in reverse round order with InvMixColumns applied to the inner ones.
// They are derived from the table core's key expansion, which is done once per key.
// Chained decryption, which has no chain between the blocks' ciphers, runs sixteen blocks
// at once on 256-bit vectors where the processor has the vector AES instructions, eight
// at once otherwise.
//
// REQUIRES (every function): port::cpu_has_aes(), and round keys `rk` 16-byte aligned.
// The functions are compiled for the
// AES instructions whatever the build flags say, and must not be called otherwise.
//
// Thread safety: pure functions over caller-owned data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VAuth::aes_hw {

// Converts a table-core encryption schedule (big-endian words) of `rounds` rounds into
// hardware encryption resp. decryption round keys in `out` (16 * (rounds + 1) bytes).
void make_encrypt_keys(const uint32_t* table_rk, int rounds, uint8_t* out);
void make_decrypt_keys(const uint32_t* table_rk, int rounds, uint8_t* out);

void encrypt_block(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out);
void decrypt_block(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out);
void encrypt_cbc(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks,
                 uint8_t* chain);
void decrypt_cbc(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks,
                 uint8_t* chain);

}  // namespace VAuth::aes_hw
