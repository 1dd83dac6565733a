// The table core of AES: FIPS-197 on 32-bit words with four lookup tables per direction.
//
// Round keys are big-endian 32-bit words, 4 per round plus 4. The decryption schedule
// is the encryption schedule in reverse round order with InvMixColumns applied to the
// inner round keys, so that decryption runs the same table structure as encryption.
//
// Thread safety: pure functions over caller-owned data; the tables are constants.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VAuth::aes_table {

// Expands a 16-, 24- or 32-byte key into rk (up to 60 words); returns the number of
// rounds (10, 12, 14), or 0 for any other length.
int expand_encrypt_key(const uint8_t* key, size_t length, uint32_t* rk);
// As expand_encrypt_key, but the schedule for decryption.
int expand_decrypt_key(const uint8_t* key, size_t length, uint32_t* rk);

void encrypt_block(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out);
void decrypt_block(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out);

}  // namespace VAuth::aes_table
