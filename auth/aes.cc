/*
 * Holds one expanded AES key per context and passes block and chaining calls to the core that
 * expanded it. The two cores lay out the shared round key array differently, so the context
 * records its core together with the key. The process-wide selection merely supplies the default
 * for new keys. A key must be set for the wanted direction first, since the state is checked
 * before any data is processed.
 */
#include "vornhalt/auth/aes.h"

#include <atomic>
#include <cstring>

#include "vornhalt/auth/aes_hw.h"
#include "vornhalt/auth/aes_table.h"
#include "vornhalt/auth/secure_buffer.h"
#include "vornhalt/port/cpu.h"
#include "vornhalt/port/env.h"

namespace VAuth {
namespace {

AESCore initial_core() {
  if (!port::cpu_has_aes()) return AESCore::table;
  return port::get_env("VAUTH_AES_CORE") == "table" ? AESCore::table : AESCore::hardware;
}

std::atomic<AESCore>& selected_core() {
  // Initialised once, on first use and safely across threads, so later changes to the environment
  // variable have no effect.
  static std::atomic<AESCore> core{initial_core()};
  return core;
}

const uint8_t* key_bytes(const uint32_t* rk) { return reinterpret_cast<const uint8_t*>(rk); }

}  // namespace

bool aes_hardware_available() { return port::cpu_has_aes(); }

// Relaxed order is enough, as no other data is published along with this value.
AESCore aes_core() { return selected_core().load(std::memory_order_relaxed); }

bool set_aes_core(AESCore core) {
  bool ok = core == AESCore::table || port::cpu_has_aes();
  selected_core().store(ok ? core : AESCore::table, std::memory_order_relaxed);
  return ok;
}

AESContext::~AESContext() { secure_wipe(round_keys_, sizeof round_keys_); }

bool AESContext::set_encrypt_key(const uint8_t* key, size_t length, AESCore core) {
  return set_key(key, length, core, State::encrypt);
}

bool AESContext::set_decrypt_key(const uint8_t* key, size_t length, AESCore core) {
  return set_key(key, length, core, State::decrypt);
}

bool AESContext::set_key(const uint8_t* key, size_t length, AESCore core, State state) {
  // The old key goes first, so a failed call leaves no key instead of the previous one.
  secure_wipe(round_keys_, sizeof round_keys_);
  rounds_ = 0;
  state_ = State::no_key;
  if (core == AESCore::hardware && !port::cpu_has_aes()) core = AESCore::table;
  core_ = core;
  int rounds = 0;
  if (core == AESCore::table) {
    rounds = state == State::encrypt ? aes_table::expand_encrypt_key(key, length, round_keys_)
                                     : aes_table::expand_decrypt_key(key, length, round_keys_);
  } else {
    // The hardware schedule is derived from the word schedule in a scratch copy.
    uint32_t words[60];
    rounds = aes_table::expand_encrypt_key(key, length, words);
    if (rounds != 0) {
      auto* out = reinterpret_cast<uint8_t*>(round_keys_);
      if (state == State::encrypt) {
        aes_hw::make_encrypt_keys(words, rounds, out);
      } else {
        aes_hw::make_decrypt_keys(words, rounds, out);
      }
    }
    // Wiped on failure too; after success the scratch words begin with the key itself.
    secure_wipe(words, sizeof words);
  }
  if (rounds == 0) return false;
  rounds_ = rounds;
  state_ = state;
  return true;
}

void AESContext::encrypt_block(const uint8_t* in, uint8_t* out) const {
  if (state_ != State::encrypt) {
    std::memset(out, 0, kBlockSize);
    return;
  }
  if (core_ == AESCore::hardware) {
    aes_hw::encrypt_block(key_bytes(round_keys_), rounds_, in, out);
  } else {
    aes_table::encrypt_block(round_keys_, rounds_, in, out);
  }
}

void AESContext::decrypt_block(const uint8_t* in, uint8_t* out) const {
  if (state_ != State::decrypt) {
    std::memset(out, 0, kBlockSize);
    return;
  }
  if (core_ == AESCore::hardware) {
    aes_hw::decrypt_block(key_bytes(round_keys_), rounds_, in, out);
  } else {
    aes_table::decrypt_block(round_keys_, rounds_, in, out);
  }
}

void AESContext::encrypt_cbc(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t* chain) const {
  if (state_ != State::encrypt) {
    // The test avoids calling memset with a pointer that may be null when there are no blocks.
    if (blocks != 0) std::memset(out, 0, kBlockSize * blocks);
    return;
  }
  if (core_ == AESCore::hardware) {
    aes_hw::encrypt_cbc(key_bytes(round_keys_), rounds_, in, out, blocks, chain);
    return;
  }
  uint8_t x[kBlockSize];
  for (size_t b = 0; b < blocks; ++b) {
    for (size_t i = 0; i < kBlockSize; ++i) x[i] = in[kBlockSize * b + i] ^ chain[i];
    // Encrypting into chain yields the ciphertext and the next block's chaining value in one step.
    aes_table::encrypt_block(round_keys_, rounds_, x, chain);
    std::memcpy(out + kBlockSize * b, chain, kBlockSize);
  }
  // x is plaintext XORed with the previous ciphertext, so anyone holding that ciphertext could
  // recover the plaintext from it.
  secure_wipe(x, sizeof x);
}

void AESContext::decrypt_cbc(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t* chain) const {
  if (state_ != State::decrypt) {
    if (blocks != 0) std::memset(out, 0, kBlockSize * blocks);
    return;
  }
  if (core_ == AESCore::hardware) {
    aes_hw::decrypt_cbc(key_bytes(round_keys_), rounds_, in, out, blocks, chain);
    return;
  }
  for (size_t b = 0; b < blocks; ++b) {
    uint8_t c[kBlockSize];
    // Saved first, because in-place decryption overwrites the ciphertext that the next block needs
    // as its chain.
    std::memcpy(c, in + kBlockSize * b, kBlockSize);
    uint8_t* o = out + kBlockSize * b;
    aes_table::decrypt_block(round_keys_, rounds_, c, o);
    for (size_t i = 0; i < kBlockSize; ++i) o[i] ^= chain[i];
    std::memcpy(chain, c, kBlockSize);
  }
}

}  // namespace VAuth
