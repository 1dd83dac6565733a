// BlockHash: what SHA-1 and SHA-256 share — streaming input, the message framing and
// the digest — around the compression function of each (its Core).
//
// Both hashes cut the message into 64-byte blocks and end it with a 0x80 byte, zeros and
// the message length in bits as a 64-bit big-endian number, filling the last block (or
// two); the digest is the state words, big-endian. A Core supplies:
//   kWords      the number of 32-bit state words (the digest is 4 * kWords bytes);
//   kInitial    the initial state;
//   compress(state, data, blocks)  the compression function over `blocks` 64-byte
//               blocks at `data`.
//
// The state and the kept bytes of an incomplete block may be secret (the handshake
// hashes passwords), so they are wiped by final(), by reset() and on destruction.
//
// Thread safety: none; one hash computation belongs to one thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vornhalt/auth/secure_buffer.h"
#include "vornhalt/type/byte_order.h"

namespace VAuth::internal {

template <class Core>
class BlockHash {
 public:
  static constexpr std::size_t kDigestSize = 4 * Core::kWords;
  static constexpr std::size_t kBlockSize = 64;
  using Digest = std::array<uint8_t, kDigestSize>;

  BlockHash() { reset(); }
  BlockHash(const BlockHash&) = delete;
  BlockHash& operator=(const BlockHash&) = delete;
  ~BlockHash() {
    secure_wipe(state_, sizeof state_);
    secure_wipe(buffer_, sizeof buffer_);
  }

  // Starts a new message.
  void reset() {
    std::memcpy(state_, Core::kInitial, sizeof state_);
    secure_wipe(buffer_, sizeof buffer_);
    total_ = 0;
    buffered_ = 0;
  }

  // `data` may be null when `length` is 0.
  void update(const void* data, std::size_t length) {
    if (length == 0) return;
    const auto* p = static_cast<const uint8_t*>(data);
    total_ += length;
    if (buffered_ != 0) {
      const std::size_t take = std::min(length, kBlockSize - buffered_);
      std::memcpy(buffer_ + buffered_, p, take);
      buffered_ += take;
      p += take;
      length -= take;
      if (buffered_ < kBlockSize) return;
      Core::compress(state_, buffer_, 1);
      buffered_ = 0;
    }
    if (length >= kBlockSize) {
      const std::size_t blocks = length / kBlockSize;
      Core::compress(state_, p, blocks);
      p += blocks * kBlockSize;
      length -= blocks * kBlockSize;
    }
    if (length != 0) {
      std::memcpy(buffer_, p, length);
      buffered_ = length;
    }
  }

  // Writes the digest of everything given since the last reset to
  // digest[0..kDigestSize), then starts a new message.
  void final(uint8_t* digest) {
    const uint64_t bits = total_ * 8;
    buffer_[buffered_++] = 0x80;
    if (buffered_ > kBlockSize - 8) {
      std::memset(buffer_ + buffered_, 0, kBlockSize - buffered_);
      Core::compress(state_, buffer_, 1);
      buffered_ = 0;
    }
    std::memset(buffer_ + buffered_, 0, kBlockSize - 8 - buffered_);
    VType::store_big_endian<uint64_t>(buffer_ + kBlockSize - 8, bits);
    Core::compress(state_, buffer_, 1);
    for (std::size_t i = 0; i < Core::kWords; ++i) {
      VType::store_big_endian<uint32_t>(digest + 4 * i, state_[i]);
    }
    reset();
  }

  static Digest hash(const void* data, std::size_t length) {
    BlockHash h;
    h.update(data, length);
    Digest d;
    h.final(d.data());
    return d;
  }

 private:
  uint32_t state_[Core::kWords];
  uint64_t total_ = 0;  // bytes of the message so far
  uint8_t buffer_[kBlockSize] = {};
  std::size_t buffered_ = 0;
};

}  // namespace VAuth::internal
