/*
 * Encrypts and decrypts single 16-byte AES blocks with lookup tables built at compile time. Key
 * expansion fills the caller's array of round-key words and returns the round count, and both must
 * then be passed to the block function of the same direction. A state is held as four big-endian
 * words, one per column, and a table lookup does the S-box and column mixing for one byte at once.
 * The decryption schedule is made from the encryption one, so its expansion runs the other first.
 */
#include "vornhalt/auth/aes_table.h"

#include <array>

namespace VAuth::aes_table {
namespace {

// Multiplies by 2 in the AES field: when the top bit is shifted out, the result is reduced by XOR
// with 0x1b, so 0x80 gives 0x1b.
constexpr uint8_t xtime(uint8_t x) {
  return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}

// Shift-and-add multiplication, where addition is XOR. For a = 0x80 and b = 3 it combines 0x80
// with its double 0x1b and returns 0x9b.
constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

constexpr uint32_t word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return (uint32_t{b0} << 24) | (uint32_t{b1} << 16) | (uint32_t{b2} << 8) | uint32_t{b3};
}

constexpr uint32_t ror8(uint32_t w) { return (w >> 8) | (w << 24); }

// The tables are computed by the compiler from the field arithmetic, so there is no
// hand-copied constant to get wrong.
struct Tables {
  std::array<uint8_t, 256> sbox{};
  std::array<uint8_t, 256> inv_sbox{};
  std::array<std::array<uint32_t, 256>, 4> te{};
  std::array<std::array<uint32_t, 256>, 4> td{};
};

constexpr Tables make_tables() {
  Tables t;
  // Powers and logarithms of the generator 3 give the multiplicative inverses.
  std::array<uint8_t, 256> exp{};
  std::array<uint8_t, 256> log{};
  uint8_t p = 1;
  // The step p ^ xtime(p) multiplies by 3, which runs through all 255 nonzero bytes before it
  // returns to 1. log[0] is never set, as zero has no logarithm.
  for (int i = 0; i < 255; ++i) {
    exp[i] = p;
    log[p] = static_cast<uint8_t>(i);
    p = static_cast<uint8_t>(p ^ xtime(p));
  }
  for (int x = 0; x < 256; ++x) {
    // The remainder matters for x = 1: its logarithm is 0, and index 255 of exp is not filled.
    // Zero has no inverse and is mapped to itself.
    uint8_t inv = x == 0 ? 0 : exp[(255 - log[x]) % 255];
    uint8_t s = inv;
    for (int r = 1; r <= 4; ++r) s ^= static_cast<uint8_t>((inv << r) | (inv >> (8 - r)));
    s ^= 0x63;
    t.sbox[x] = s;
    t.inv_sbox[s] = static_cast<uint8_t>(x);
  }
  // This needs a second loop because inv_sbox is filled in order of s, so it is complete only once
  // the first loop has ended.
  for (int x = 0; x < 256; ++x) {
    uint8_t s = t.sbox[x];
    // One column of MixColumns applied to the S-box output. For x = 0, s is 0x63 and the word is
    // 0xc66363a5; the next table holds it rotated to 0xa5c66363, for a byte one row further down.
    uint32_t e = word(gf_mul(s, 2), s, s, gf_mul(s, 3));
    uint8_t v = t.inv_sbox[x];
    uint32_t d = word(gf_mul(v, 14), gf_mul(v, 9), gf_mul(v, 13), gf_mul(v, 11));
    for (int k = 0; k < 4; ++k) {
      t.te[k][x] = e;
      t.td[k][x] = d;
      e = ror8(e);
      d = ror8(d);
    }
  }
  return t;
}

constexpr Tables kTables = make_tables();
constexpr const auto& S = kTables.sbox;
constexpr const auto& Si = kTables.inv_sbox;
constexpr const auto& Te0 = kTables.te[0];
constexpr const auto& Te1 = kTables.te[1];
constexpr const auto& Te2 = kTables.te[2];
constexpr const auto& Te3 = kTables.te[3];
constexpr const auto& Td0 = kTables.td[0];
constexpr const auto& Td1 = kTables.td[1];
constexpr const auto& Td2 = kTables.td[2];
constexpr const auto& Td3 = kTables.td[3];

static_assert(kTables.sbox[0x00] == 0x63 && kTables.sbox[0x53] == 0xed);
static_assert(kTables.inv_sbox[0x63] == 0x00);

inline uint32_t load_be(const uint8_t* p) { return word(p[0], p[1], p[2], p[3]); }

inline void store_be(uint32_t w, uint8_t* p) {
  p[0] = static_cast<uint8_t>(w >> 24);
  p[1] = static_cast<uint8_t>(w >> 16);
  p[2] = static_cast<uint8_t>(w >> 8);
  p[3] = static_cast<uint8_t>(w);
}

inline uint32_t sub_word(uint32_t w) {
  return word(S[w >> 24], S[(w >> 16) & 0xff], S[(w >> 8) & 0xff], S[w & 0xff]);
}

inline uint8_t byte(uint32_t w, int shift) { return static_cast<uint8_t>(w >> shift); }

}  // namespace

// A rejected length leaves rk untouched. A 16-byte key gives nk = 4, 10 rounds and 44 words; a
// 32-byte key gives nk = 8, 14 rounds and 60 words.
int expand_encrypt_key(const uint8_t* key, size_t length, uint32_t* rk) {
  if (length != 16 && length != 24 && length != 32) return 0;
  const int nk = static_cast<int>(length / 4);
  const int rounds = nk + 6;
  const int total = 4 * (rounds + 1);
  for (int i = 0; i < nk; ++i) rk[i] = load_be(key + 4 * i);
  uint8_t rcon = 1;
  for (int i = nk; i < total; ++i) {
    uint32_t temp = rk[i - 1];
    if (i % nk == 0) {
      // The word is rotated left by one byte before substitution, and the round constant goes into
      // its top byte only.
      temp = sub_word((temp << 8) | (temp >> 24)) ^ (uint32_t{rcon} << 24);
      rcon = xtime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      // Only 32-byte keys have this extra substitution, halfway through each group of eight words.
      temp = sub_word(temp);
    }
    rk[i] = rk[i - nk] ^ temp;
  }
  return rounds;
}

int expand_decrypt_key(const uint8_t* key, size_t length, uint32_t* rk) {
  const int rounds = expand_encrypt_key(key, length, rk);
  if (rounds == 0) return 0;
  // Reverse the round order.
  for (int i = 0, j = 4 * rounds; i < j; i += 4, j -= 4) {
    // Words keep their order within a round key; only whole round keys trade places. With 10
    // rounds the middle one, at word 20, stays where it is.
    for (int k = 0; k < 4; ++k) {
      uint32_t t = rk[i + k];
      rk[i + k] = rk[j + k];
      rk[j + k] = t;
    }
  }
  // InvMixColumns on the inner round keys: Td[S[b]] undoes the S-box inside Td.
  for (int i = 4; i < 4 * rounds; ++i) {
    uint32_t w = rk[i];
    rk[i] = Td0[S[byte(w, 24)]] ^ Td1[S[byte(w, 16)]] ^ Td2[S[byte(w, 8)]] ^ Td3[S[byte(w, 0)]];
  }
  return rounds;
}

// The input is loaded in full before the first store, so out may be in. rk must hold 4 * (rounds +
// 1) words.
void encrypt_block(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out) {
  uint32_t s0 = load_be(in) ^ rk[0];
  uint32_t s1 = load_be(in + 4) ^ rk[1];
  uint32_t s2 = load_be(in + 8) ^ rk[2];
  uint32_t s3 = load_be(in + 12) ^ rk[3];
  for (int r = 1; r < rounds; ++r) {
    rk += 4;
    // Taking each byte from a different column performs ShiftRows as part of the lookup.
    uint32_t t0 =
        Te0[byte(s0, 24)] ^ Te1[byte(s1, 16)] ^ Te2[byte(s2, 8)] ^ Te3[byte(s3, 0)] ^ rk[0];
    uint32_t t1 =
        Te0[byte(s1, 24)] ^ Te1[byte(s2, 16)] ^ Te2[byte(s3, 8)] ^ Te3[byte(s0, 0)] ^ rk[1];
    uint32_t t2 =
        Te0[byte(s2, 24)] ^ Te1[byte(s3, 16)] ^ Te2[byte(s0, 8)] ^ Te3[byte(s1, 0)] ^ rk[2];
    uint32_t t3 =
        Te0[byte(s3, 24)] ^ Te1[byte(s0, 16)] ^ Te2[byte(s1, 8)] ^ Te3[byte(s2, 0)] ^ rk[3];
    // The new columns wait in temporaries because each of the four formulas reads all four old
    // columns.
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  // The last round has no MixColumns, so it uses the plain S-box instead of the Te tables.
  store_be(word(S[byte(s0, 24)], S[byte(s1, 16)], S[byte(s2, 8)], S[byte(s3, 0)]) ^ rk[0], out);
  store_be(word(S[byte(s1, 24)], S[byte(s2, 16)], S[byte(s3, 8)], S[byte(s0, 0)]) ^ rk[1], out + 4);
  store_be(word(S[byte(s2, 24)], S[byte(s3, 16)], S[byte(s0, 8)], S[byte(s1, 0)]) ^ rk[2], out + 8);
  store_be(word(S[byte(s3, 24)], S[byte(s0, 16)], S[byte(s1, 8)], S[byte(s2, 0)]) ^ rk[3],
           out + 12);
}

// Needs the schedule from expand_decrypt_key. The columns are picked in the opposite direction to
// encryption (s0, s3, s2, s1), which undoes ShiftRows.
void decrypt_block(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out) {
  uint32_t s0 = load_be(in) ^ rk[0];
  uint32_t s1 = load_be(in + 4) ^ rk[1];
  uint32_t s2 = load_be(in + 8) ^ rk[2];
  uint32_t s3 = load_be(in + 12) ^ rk[3];
  for (int r = 1; r < rounds; ++r) {
    rk += 4;
    uint32_t t0 =
        Td0[byte(s0, 24)] ^ Td1[byte(s3, 16)] ^ Td2[byte(s2, 8)] ^ Td3[byte(s1, 0)] ^ rk[0];
    uint32_t t1 =
        Td0[byte(s1, 24)] ^ Td1[byte(s0, 16)] ^ Td2[byte(s3, 8)] ^ Td3[byte(s2, 0)] ^ rk[1];
    uint32_t t2 =
        Td0[byte(s2, 24)] ^ Td1[byte(s1, 16)] ^ Td2[byte(s0, 8)] ^ Td3[byte(s3, 0)] ^ rk[2];
    uint32_t t3 =
        Td0[byte(s3, 24)] ^ Td1[byte(s2, 16)] ^ Td2[byte(s1, 8)] ^ Td3[byte(s0, 0)] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  // As in encryption, the last round leaves out the column mixing and uses the plain inverse
  // S-box.
  store_be(word(Si[byte(s0, 24)], Si[byte(s3, 16)], Si[byte(s2, 8)], Si[byte(s1, 0)]) ^ rk[0], out);
  store_be(word(Si[byte(s1, 24)], Si[byte(s0, 16)], Si[byte(s3, 8)], Si[byte(s2, 0)]) ^ rk[1],
           out + 4);
  store_be(word(Si[byte(s2, 24)], Si[byte(s1, 16)], Si[byte(s0, 8)], Si[byte(s3, 0)]) ^ rk[2],
           out + 8);
  store_be(word(Si[byte(s3, 24)], Si[byte(s2, 16)], Si[byte(s1, 8)], Si[byte(s0, 0)]) ^ rk[3],
           out + 12);
}

}  // namespace VAuth::aes_table
