/*
 * Mixes 64-byte message blocks into the five SHA-1 state words, one after another; padding and
 * length are left to the caller.
 */
#include "vornhalt/auth/sha1.h"

#include "vornhalt/auth/secure_buffer.h"
#include "vornhalt/type/byte_order.h"

namespace VAuth::internal {
namespace {

// n must be 1 to 31: a shift by 32 is undefined.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

void SHA1Core::compress(uint32_t* state, const uint8_t* data, std::size_t blocks) {
  uint32_t w[80];
  for (std::size_t n = 0; n < blocks; ++n, data += 64) {
    for (int i = 0; i < 16; ++i) w[i] = VType::load_big_endian<uint32_t>(data + 4 * i);
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5a827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    }
    // Adds the block's result to the state it started from; the next block starts from the sum.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
  // The first 16 schedule words are the message itself, so they may hold secrets.
  secure_wipe(w, sizeof w);
}

}  // namespace VAuth::internal
