#include "vornhalt/auth/aes_hw.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#include <wmmintrin.h>

#include "vornhalt/auth/secure_buffer.h"
#include "vornhalt/port/cpu.h"

#define VAUTH_AES_TARGET __attribute__((target("aes,sse4.1")))
#define VAUTH_VAES_TARGET __attribute__((target("aes,sse4.1,avx2,vaes")))

namespace VAuth::aes_hw {
namespace {

VAUTH_AES_TARGET inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

VAUTH_AES_TARGET inline void store(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Round key i of a table-core schedule as the 16 bytes the instructions expect.
void table_round_key(const uint32_t* table_rk, int i, uint8_t* out) {
  for (int k = 0; k < 4; ++k) {
    uint32_t w = table_rk[4 * i + k];
    out[4 * k] = static_cast<uint8_t>(w >> 24);
    out[4 * k + 1] = static_cast<uint8_t>(w >> 16);
    out[4 * k + 2] = static_cast<uint8_t>(w >> 8);
    out[4 * k + 3] = static_cast<uint8_t>(w);
  }
}

// Decrypts eight independent blocks at once: the instructions are pipelined, so eight
// blocks cost little more than one. The round count is a template argument so that the
// rounds unroll completely.
template <int kRounds>
VAUTH_AES_TARGET inline void decrypt8(const __m128i* k, __m128i* x) {
  for (int i = 0; i < 8; ++i) x[i] = _mm_xor_si128(x[i], k[0]);
  for (int r = 1; r < kRounds; ++r) {
    for (int i = 0; i < 8; ++i) x[i] = _mm_aesdec_si128(x[i], k[r]);
  }
  for (int i = 0; i < 8; ++i) x[i] = _mm_aesdeclast_si128(x[i], k[kRounds]);
}

VAUTH_AES_TARGET inline __m128i encrypt1(const __m128i* k, int rounds, __m128i x) {
  x = _mm_xor_si128(x, k[0]);
  for (int r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, k[r]);
  return _mm_aesenclast_si128(x, k[rounds]);
}

VAUTH_AES_TARGET inline __m128i decrypt1(const __m128i* k, int rounds, __m128i x) {
  x = _mm_xor_si128(x, k[0]);
  for (int r = 1; r < rounds; ++r) x = _mm_aesdec_si128(x, k[r]);
  return _mm_aesdeclast_si128(x, k[rounds]);
}

// The round keys are read from the context's own (16-byte aligned) memory rather than
// copied into a local array, so that no copy of the schedule is left on the stack.
VAUTH_AES_TARGET inline const __m128i* keys(const uint8_t* rk) {
  return reinterpret_cast<const __m128i*>(rk);
}

}  // namespace

void make_encrypt_keys(const uint32_t* table_rk, int rounds, uint8_t* out) {
  for (int i = 0; i <= rounds; ++i) table_round_key(table_rk, i, out + 16 * i);
}

VAUTH_AES_TARGET void make_decrypt_keys(const uint32_t* table_rk, int rounds, uint8_t* out) {
  uint8_t block[16];
  for (int i = 0; i <= rounds; ++i) {
    table_round_key(table_rk, rounds - i, block);
    __m128i k = load(block);
    if (i != 0 && i != rounds) k = _mm_aesimc_si128(k);
    store(out + 16 * i, k);
  }
  secure_wipe(block, sizeof block);
}

VAUTH_AES_TARGET void encrypt_block(const uint8_t* rk, int rounds, const uint8_t* in,
                                    uint8_t* out) {
  const __m128i* k = keys(rk);
  store(out, encrypt1(k, rounds, load(in)));
}

VAUTH_AES_TARGET void decrypt_block(const uint8_t* rk, int rounds, const uint8_t* in,
                                    uint8_t* out) {
  const __m128i* k = keys(rk);
  store(out, decrypt1(k, rounds, load(in)));
}

VAUTH_AES_TARGET void encrypt_cbc(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out,
                                  size_t blocks, uint8_t* chain) {
  const __m128i* k = keys(rk);
  __m128i c = load(chain);
  for (size_t b = 0; b < blocks; ++b) {
    c = encrypt1(k, rounds, _mm_xor_si128(load(in + 16 * b), c));
    store(out + 16 * b, c);
  }
  store(chain, c);
}

namespace {

template <int kRounds>
VAUTH_AES_TARGET void decrypt_cbc_rounds(const __m128i* k, const uint8_t* in, uint8_t* out,
                                         size_t blocks, uint8_t* chain) {
  __m128i prev = load(chain);
  size_t b = 0;
  for (; b + 8 <= blocks; b += 8) {
    const uint8_t* src = in + 16 * b;
    uint8_t* dst = out + 16 * b;
    __m128i x[8];
    for (int i = 0; i < 8; ++i) x[i] = load(src + 16 * i);
    decrypt8<kRounds>(k, x);
    // The ciphertext to chain with is read again from `src` rather than kept in
    // registers (there are not enough). Storing from the last block down means that,
    // when `out` is `in`, every ciphertext block is read before it is overwritten.
    const __m128i next_prev = load(src + 16 * 7);
    for (int i = 7; i >= 1; --i) store(dst + 16 * i, _mm_xor_si128(x[i], load(src + 16 * (i - 1))));
    store(dst, _mm_xor_si128(x[0], prev));
    prev = next_prev;
  }
  for (; b < blocks; ++b) {
    __m128i c = load(in + 16 * b);
    store(out + 16 * b, _mm_xor_si128(decrypt1(k, kRounds, c), prev));
    prev = c;
  }
  store(chain, prev);
}

// Sixteen blocks at a time, two to each 256-bit vector, while at least sixteen are
// left; the rest go to the 128-bit loop. Returns the number of blocks done.
template <int kRounds>
VAUTH_VAES_TARGET size_t decrypt_cbc_wide(const __m128i* k, const uint8_t* in, uint8_t* out,
                                          size_t blocks, uint8_t* chain) {
  if (blocks < 16) return 0;
  __m256i rk[kRounds + 1];
  for (int r = 0; r <= kRounds; ++r) rk[r] = _mm256_broadcastsi128_si256(_mm_load_si128(k + r));
  __m128i prev = load(chain);
  size_t b = 0;
  for (; b + 16 <= blocks; b += 16) {
    const uint8_t* src = in + 16 * b;
    uint8_t* dst = out + 16 * b;
    __m256i x[8];
    for (int i = 0; i < 8; ++i) {
      x[i] = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32 * i)),
                              rk[0]);
    }
    for (int r = 1; r < kRounds; ++r) {
      for (int i = 0; i < 8; ++i) x[i] = _mm256_aesdec_epi128(x[i], rk[r]);
    }
    for (int i = 0; i < 8; ++i) x[i] = _mm256_aesdeclast_epi128(x[i], rk[kRounds]);
    // Each pair chains with the ciphertext one block before it; all of it is read
    // before any of it is overwritten (from the last pair down), so `out` may be `in`.
    const __m256i first = _mm256_set_m128i(load(src), prev);
    const __m128i next_prev = load(src + 16 * 15);
    for (int i = 7; i >= 1; --i) {
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32 * i - 16));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * i), _mm256_xor_si256(x[i], c));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_xor_si256(x[0], first));
    prev = next_prev;
  }
  store(chain, prev);
  secure_wipe(rk, sizeof rk);
  return b;
}

template <int kRounds>
void decrypt_cbc_any(const __m128i* k, const uint8_t* in, uint8_t* out, size_t blocks,
                     uint8_t* chain) {
  size_t done = port::cpu_has_vaes() ? decrypt_cbc_wide<kRounds>(k, in, out, blocks, chain) : 0;
  decrypt_cbc_rounds<kRounds>(k, in + 16 * done, out + 16 * done, blocks - done, chain);
}

}  // namespace

VAUTH_AES_TARGET void decrypt_cbc(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out,
                                  size_t blocks, uint8_t* chain) {
  const __m128i* k = keys(rk);
  switch (rounds) {
    case 10:
      decrypt_cbc_any<10>(k, in, out, blocks, chain);
      break;
    case 12:
      decrypt_cbc_any<12>(k, in, out, blocks, chain);
      break;
    default:
      decrypt_cbc_any<14>(k, in, out, blocks, chain);
      break;
  }
}

}  // namespace VAuth::aes_hw

#else  // No AES instructions on this architecture; cpu_has_aes() is false, so these are
       // never called.

#include <cstdlib>

namespace VAuth::aes_hw {
void make_encrypt_keys(const uint32_t*, int, uint8_t*) { std::abort(); }
void make_decrypt_keys(const uint32_t*, int, uint8_t*) { std::abort(); }
void encrypt_block(const uint8_t*, int, const uint8_t*, uint8_t*) { std::abort(); }
void decrypt_block(const uint8_t*, int, const uint8_t*, uint8_t*) { std::abort(); }
void encrypt_cbc(const uint8_t*, int, const uint8_t*, uint8_t*, size_t, uint8_t*) { std::abort(); }
void decrypt_cbc(const uint8_t*, int, const uint8_t*, uint8_t*, size_t, uint8_t*) { std::abort(); }
}  // namespace VAuth::aes_hw

#endif
