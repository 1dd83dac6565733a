#include "vornhalt/auth/cipher_source.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "vornhalt/util/monitor.h"

namespace VAuth {

CipherSource::CipherSource(VType::Source& source, Decrypter decrypter)
    : BinarySource(&source, false),
      source_(source),
      decrypter_(std::move(decrypter)),
      n_(decrypter_.empty() ? 0 : static_cast<uint32_t>(std::max(decrypter_->block_size(), 0))),
      memory_(dynamic_cast<VType::MemorySource*>(&source)),
      cipher_(n_),
      prev_(n_),
      plain_(n_) {
  if (n_ == 0) return;
  // A short vector shows in the first block read, which then fails.
  source_.get_bytes(n_, prev_.data());
  read_full_block();
}

CipherSource::~CipherSource() = default;

void CipherSource::cannot_read_block() {
  VUtil::MonitorLine(VUtil::channels::auth()) << "Cannot read a full block";
}

void CipherSource::read_full_block() {
  if (!source_.get_bytes(n_, cipher_.data())) {
    cannot_read_block();
    return;
  }
  uint8_t* plain = plain_.data();
  decrypter_->process_block(cipher_.data(), plain);
  const uint8_t* prev = prev_.data();
  for (uint32_t i = 0; i < n_; ++i) plain[i] ^= prev[i];
  read_ = 0;
  available_ = static_cast<int32_t>(n_);
  std::swap(cipher_, prev_);

  const uint32_t rest = source_.available();
  if (rest >= n_) return;
  // The last block.
  if (rest != 0) {
    // Bytes after it that do not make a block: the message was cut.
    cannot_read_block();
    set_error(kReadError);
  } else {
    const uint8_t pad = plain[n_ - 1];
    bool valid = pad >= 1 && pad <= n_;
    for (uint32_t i = n_ - (valid ? pad : 0); i < n_; ++i) valid = valid && plain[i] == pad;
    if (valid) {
      available_ -= pad;
      return;
    }
    set_error(kReadProtocolError);
  }
  available_ = 0;
  plain_.wipe();
}

bool CipherSource::get_bytes(uint32_t length, void* dest) {
  if (error_ != kNoError) return false;
  if (n_ == 0) {
    if (source_.get_bytes(length, dest)) return true;
    set_error(source_.error() != kNoError ? source_.error() : kReadError);
    return false;
  }
  auto* out = static_cast<uint8_t*>(dest);
  while (length > 0) {
    if (available_ == 0) {
      read_full_block();
      if (error_ != kNoError) return false;
      if (available_ == 0) {
        set_error(kReadError);
        return false;
      }
    }
    uint32_t take = std::min(static_cast<uint32_t>(available_), length);
    std::memcpy(out, plain_.data() + read_, take);
    read_ += take;
    available_ -= static_cast<int32_t>(take);
    out += take;
    length -= take;

    // Whole blocks that are not the last one are decrypted straight into the caller's
    // memory, several at a time; the last block always goes through read_full_block so
    // that its padding is checked and removed.
    if (available_ == 0 && length >= n_) {
      const uint32_t rest = source_.available();
      if (rest >= 2 * n_) {
        uint32_t blocks = std::min(length / n_, rest / n_ - 1);
        // From a memory source the ciphertext is decrypted where it lies, all at once.
        if (const uint8_t* in = memory_ != nullptr ? memory_->peek(blocks * n_) : nullptr) {
          decrypter_->process_cbc(in, out, blocks, prev_.data());
          memory_->skip(blocks * n_);
          out += blocks * n_;
          length -= blocks * n_;
          blocks = 0;
        }
        // Otherwise in chunks that stay in the first-level cache between the copy and the
        // cipher.
        constexpr uint32_t kChunk = 4096;
        while (blocks > 0) {
          const uint32_t k = std::min(blocks, kChunk / n_);
          if (!source_.get_bytes(k * n_, out)) {
            cannot_read_block();
            set_error(kReadError);
            return false;
          }
          decrypter_->process_cbc(out, out, k, prev_.data());
          out += k * n_;
          length -= k * n_;
          blocks -= k;
        }
      }
    }
  }
  if (available_ == 0 && source_.available() >= n_) read_full_block();
  return true;
}

uint32_t CipherSource::available() {
  if (n_ == 0) return source_.available();
  return source_.available() + static_cast<uint32_t>(available_);
}

bool CipherSource::at_end() { return available() == 0; }

}  // namespace VAuth
