/*
 * Encrypts a stream in cipher block chaining as it is written and hands the ciphertext to a target
 * sink. The constructor sends the random vector and keeps it as the first chain value; writes then
 * complete a partial block, pass whole blocks on in bulk and keep the rest until finish pads it.
 * Both paths advance the same chain value, so bytes must be encrypted in arrival order.
 */
#include "vornhalt/auth/cipher_sink.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "vornhalt/auth/random.h"
#include "vornhalt/util/monitor.h"

namespace VAuth {

CipherSink::CipherSink(VType::Sink& sink, Encrypter encrypter)
    : BinarySink(&sink, false),
      sink_(sink),
      encrypter_(std::move(encrypter)),
      n_(encrypter_.empty() ? 0 : static_cast<uint32_t>(std::max(encrypter_->block_size(), 0))),
      block_(n_),
      chain_(n_) {
  if (n_ == 0) return;
  // The vector travels in clear and is always 16 bytes (the block length of AES).
  if (!random_bytes(chain_.data(), n_)) {
    set_error(kWriteFailed);
    VUtil::MonitorLine(VUtil::channels::auth())
        << "Cannot draw a random initialisation vector: message dropped";
    return;
  }
  write_target(n_, chain_.data());
}

CipherSink::~CipherSink() { finish(); }

bool CipherSink::write_target(uint32_t length, const void* bytes) {
  if (sink_.put_bytes(length, bytes)) return true;
  set_error(kWriteFailed);
  return false;
}

// Expects a full block. The cipher's output lands in the chain buffer, so the bytes sent are also
// the mask for the next block.
void CipherSink::write_block() {
  uint8_t* block = block_.data();
  uint8_t* chain = chain_.data();
  for (uint32_t i = 0; i < n_; ++i) block[i] ^= chain[i];
  encrypter_->process_block(block, chain);
  write_target(n_, chain);
  fill_ = 0;
}

bool CipherSink::put_bytes(uint32_t length, const void* bytes) {
  if (error_ != kNoError) return false;
  if (finished_) {
    set_error(kWriteFailed);
    return false;
  }
  if (length == 0) return true;
  if (n_ == 0) return write_target(length, bytes);

  const auto* in = static_cast<const uint8_t*>(bytes);
  // With 10 bytes kept and 20 arriving, 6 complete the block and 14 go on below.
  if (fill_ != 0) {
    uint32_t take = std::min(n_ - fill_, length);
    std::memcpy(block_.data() + fill_, in, take);
    fill_ += take;
    in += take;
    length -= take;
    if (fill_ < n_) return true;
    write_block();
  }
  // Whole blocks go straight from the caller's bytes through the cipher into a chunk of
  // ciphertext (not secret), so long writes cost one cipher call per chunk.
  constexpr uint32_t kChunk = 1024;
  uint8_t out[kChunk];
  const uint32_t per_chunk = kChunk / n_;
  while (length >= n_ && error_ == kNoError) {
    uint32_t blocks = std::min(length / n_, per_chunk);
    encrypter_->process_cbc(in, out, blocks, chain_.data());
    write_target(blocks * n_, out);
    in += blocks * n_;
    length -= blocks * n_;
  }
  if (length != 0) {
    std::memcpy(block_.data(), in, length);
    fill_ = length;
  }
  return error_ == kNoError;
}

bool CipherSink::finish() {
  if (finished_) return error_ == kNoError;
  // Set before the last write, so the destructor's call adds no second padded block.
  finished_ = true;
  if (error_ != kNoError || n_ == 0) return error_ == kNoError;
  // Between 1 and n_: with 16-byte blocks, 11 kept bytes give 5, and none give 16.
  const auto pad = static_cast<uint8_t>(n_ - fill_);
  std::memset(block_.data() + fill_, pad, pad);
  write_block();
  block_.wipe();
  return error_ == kNoError;
}

}  // namespace VAuth
