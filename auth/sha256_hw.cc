/*
 * Runs the SHA-256 compression with the x86 SHA instructions, four rounds per pass of the inner
 * loop. The state words are reordered once on entry and put back once after the last block. On
 * other architectures the function only aborts.
 */
#include "vornhalt/auth/sha256_hw.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace VAuth::sha256_hw {

__attribute__((target("sha,sse4.1,ssse3"))) void compress(uint32_t* state, const uint8_t* data,
                                                          size_t blocks) {
  // The round instruction keeps the state as two vectors, (a, b, e, f) and (c, d, g, h).
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  // From low lane to high, this gives (b, a, d, c) and the next line (h, g, f, e); the align and
  // blend then pair the halves as (f, e, b, a) and (h, g, d, c).
  tmp = _mm_shuffle_epi32(tmp, 0xB1);
  state1 = _mm_shuffle_epi32(state1, 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);
  // Message words are big-endian.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);

  for (size_t b = 0; b < blocks; ++b, data += 64) {
    const __m128i abef = state0;
    const __m128i cdgh = state1;
    // w[g % 4] holds the schedule words 4g..4g+3 of group g.
    __m128i w[4];
    for (int i = 0; i < 4; ++i) {
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                              byte_swap);
    }
    for (int g = 0; g < 16; ++g) {
      // Groups 0 to 3 are the message itself. At g = 4, w[0] turns from words 0 to 3 into words 16
      // to 19; the align supplies words 9 to 12, seven back.
      if (g >= 4) {
        const __m128i& w1 = w[(g - 1) & 3];
        const __m128i& w2 = w[(g - 2) & 3];
        const __m128i& w3 = w[(g - 3) & 3];
        __m128i x = _mm_sha256msg1_epu32(w[g & 3], w3);
        x = _mm_add_epi32(x, _mm_alignr_epi8(w1, w2, 4));
        w[g & 3] = _mm_sha256msg2_epu32(x, w1);
      }
      __m128i msg =
          _mm_add_epi32(w[g & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g)));
      // Does two rounds and returns the new a, b, e, f, while the old ones serve as c, d, g, h.
      // The two variables thus swap roles, and the second call swaps them back.
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }

  tmp = _mm_shuffle_epi32(state0, 0x1B);
  state1 = _mm_shuffle_epi32(state1, 0xB1);
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);
  state1 = _mm_alignr_epi8(state1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

}  // namespace VAuth::sha256_hw

#else  // No SHA instructions on this architecture; cpu_has_sha() is false.

#include <cstdlib>

namespace VAuth::sha256_hw {
void compress(uint32_t*, const uint8_t*, size_t) { std::abort(); }
}  // namespace VAuth::sha256_hw

#endif
