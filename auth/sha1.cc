#include "auth/sha1.h"

#include <algorithm>
#include <cstring>

#include "auth/secure_buffer.h"

namespace VAuth {
namespace {

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_be(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

SHA1::~SHA1() {
  secure_wipe(state_, sizeof state_);
  secure_wipe(buffer_, sizeof buffer_);
}

void SHA1::reset() {
  static constexpr uint32_t kInitial[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476,
                                           0xc3d2e1f0};
  std::memcpy(state_, kInitial, sizeof state_);
  total_ = 0;
  buffered_ = 0;
}

void SHA1::update(const void* data, std::size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  total_ += length;
  if (buffered_ != 0) {
    std::size_t take = std::min(length, kBlockSize - buffered_);
    std::memcpy(buffer_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    length -= take;
    if (buffered_ < kBlockSize) return;
    compress(buffer_);
    buffered_ = 0;
  }
  for (; length >= kBlockSize; p += kBlockSize, length -= kBlockSize) compress(p);
  if (length != 0) {
    std::memcpy(buffer_, p, length);
    buffered_ = length;
  }
}

void SHA1::final(uint8_t* digest) {
  const uint64_t bits = total_ * 8;
  buffer_[buffered_++] = 0x80;
  if (buffered_ > kBlockSize - 8) {
    std::memset(buffer_ + buffered_, 0, kBlockSize - buffered_);
    compress(buffer_);
    buffered_ = 0;
  }
  std::memset(buffer_ + buffered_, 0, kBlockSize - 8 - buffered_);
  for (int i = 0; i < 8; ++i) buffer_[kBlockSize - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  compress(buffer_);
  for (int i = 0; i < 5; ++i) {
    digest[4 * i] = static_cast<uint8_t>(state_[i] >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(state_[i] >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(state_[i] >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(state_[i]);
  }
  secure_wipe(buffer_, sizeof buffer_);
  reset();
}

SHA1::Digest SHA1::hash(const void* data, std::size_t length) {
  SHA1 h;
  h.update(data, length);
  Digest d;
  h.final(d.data());
  return d;
}

void SHA1::compress(const uint8_t* block) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = load_be(block + 4 * i);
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
  secure_wipe(w, sizeof w);
}

}  // namespace VAuth
