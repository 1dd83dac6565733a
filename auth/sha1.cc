#include "auth/sha1.h"

#include <cstring>

#include "auth/secure_buffer.h"
#include "type/byte_order.h"

namespace VAuth {
namespace {

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

SHA1::~SHA1() { secure_wipe(state_, sizeof state_); }

void SHA1::reset() {
  static constexpr uint32_t kInitial[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476,
                                           0xc3d2e1f0};
  std::memcpy(state_, kInitial, sizeof state_);
  blocks_.reset();
}

void SHA1::update(const void* data, std::size_t length) {
  blocks_.update(data, length, [this](const uint8_t* p, std::size_t n) { compress(p, n); });
}

void SHA1::final(uint8_t* digest) {
  blocks_.finish([this](const uint8_t* p, std::size_t n) { compress(p, n); });
  internal::store_digest(state_, 5, digest);
  reset();
}

SHA1::Digest SHA1::hash(const void* data, std::size_t length) {
  SHA1 h;
  h.update(data, length);
  Digest d;
  h.final(d.data());
  return d;
}

void SHA1::compress(const uint8_t* data, std::size_t blocks) {
  uint32_t w[80];
  for (std::size_t n = 0; n < blocks; ++n, data += kBlockSize) {
    for (int i = 0; i < 16; ++i) w[i] = VType::load_big_endian<uint32_t>(data + 4 * i);
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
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
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
  }
  secure_wipe(w, sizeof w);
}

}  // namespace VAuth
