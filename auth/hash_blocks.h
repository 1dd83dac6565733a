// HashBlocks: the message framing that SHA-1 and SHA-256 share.
//
// Both hashes cut the message into 64-byte blocks and end it with a 0x80 byte, zeros and
// the message length in bits as a 64-bit big-endian number, filling the last block (or
// two). HashBlocks keeps the bytes of the block not yet complete and the running length;
// the hash supplies its compression function as `compress(blocks, count)`, called for
// runs of whole blocks.
//
// The kept bytes may be secret (the handshake hashes passwords), so they are wiped by
// reset(), by finish() and on destruction.
//
// Thread safety: none; one hash computation belongs to one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "auth/secure_buffer.h"
#include "type/byte_order.h"

namespace VAuth::internal {

class HashBlocks {
 public:
  static constexpr std::size_t kBlockSize = 64;

  HashBlocks() = default;
  HashBlocks(const HashBlocks&) = delete;
  HashBlocks& operator=(const HashBlocks&) = delete;
  ~HashBlocks() { secure_wipe(buffer_, sizeof buffer_); }

  // Starts a new message.
  void reset() {
    secure_wipe(buffer_, sizeof buffer_);
    total_ = 0;
    buffered_ = 0;
  }

  // `data` may be null when `length` is 0.
  template <class Compress>
  void update(const void* data, std::size_t length, Compress&& compress) {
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
      compress(buffer_, std::size_t{1});
      buffered_ = 0;
    }
    if (length >= kBlockSize) {
      const std::size_t blocks = length / kBlockSize;
      compress(p, blocks);
      p += blocks * kBlockSize;
      length -= blocks * kBlockSize;
    }
    if (length != 0) {
      std::memcpy(buffer_, p, length);
      buffered_ = length;
    }
  }

  // Pads the message and compresses its last block(s), then reset()s.
  template <class Compress>
  void finish(Compress&& compress) {
    const uint64_t bits = total_ * 8;
    buffer_[buffered_++] = 0x80;
    if (buffered_ > kBlockSize - 8) {
      std::memset(buffer_ + buffered_, 0, kBlockSize - buffered_);
      compress(buffer_, std::size_t{1});
      buffered_ = 0;
    }
    std::memset(buffer_ + buffered_, 0, kBlockSize - 8 - buffered_);
    VType::store_big_endian<uint64_t>(buffer_ + kBlockSize - 8, bits);
    compress(buffer_, std::size_t{1});
    reset();
  }

 private:
  uint64_t total_ = 0;  // bytes of the message so far
  uint8_t buffer_[kBlockSize] = {};
  std::size_t buffered_ = 0;
};

// Writes `count` state words big-endian: the digest.
inline void store_digest(const uint32_t* state, std::size_t count, uint8_t* digest) {
  for (std::size_t i = 0; i < count; ++i)
    VType::store_big_endian<uint32_t>(digest + 4 * i, state[i]);
}

}  // namespace VAuth::internal
