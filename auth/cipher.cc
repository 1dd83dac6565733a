#include "auth/cipher.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace VAuth {
namespace {

// The AES key: the buffer's first 16 bytes, zero-padded when it holds fewer.
struct AESKey {
  explicit AESKey(const SecureBuffer& key) {
    if (!key.empty()) std::memcpy(bytes, key.data(), std::min<uint32_t>(key.size(), sizeof bytes));
  }
  AESKey(const AESKey&) = delete;
  AESKey& operator=(const AESKey&) = delete;
  ~AESKey() { secure_wipe(bytes, sizeof bytes); }
  uint8_t bytes[16] = {};
};

}  // namespace

void EncrypterImpl::process_cbc(const uint8_t* in, uint8_t* out, size_t blocks,
                                uint8_t* chain) const {
  const auto n = static_cast<size_t>(block_size());
  uint8_t x[kMaxCipherBlockSize];
  for (size_t b = 0; b < blocks; ++b, in += n, out += n) {
    for (size_t i = 0; i < n; ++i) x[i] = in[i] ^ chain[i];
    process_block(x, chain);
    std::memcpy(out, chain, n);
  }
  secure_wipe(x, sizeof x);
}

void DecrypterImpl::process_cbc(const uint8_t* in, uint8_t* out, size_t blocks,
                                uint8_t* chain) const {
  const auto n = static_cast<size_t>(block_size());
  uint8_t c[kMaxCipherBlockSize];
  for (size_t b = 0; b < blocks; ++b, in += n, out += n) {
    std::memcpy(c, in, n);
    process_block(c, out);
    for (size_t i = 0; i < n; ++i) out[i] ^= chain[i];
    std::memcpy(chain, c, n);
  }
}

void AESEncrypter::set_key(const SecureBuffer& key) {
  AESKey k(key);
  context_.set_encrypt_key(k.bytes, sizeof k.bytes);
}

void AESEncrypter::process_block(const uint8_t* in, uint8_t* out) const {
  context_.encrypt_block(in, out);
}

void AESEncrypter::process_cbc(const uint8_t* in, uint8_t* out, size_t blocks,
                               uint8_t* chain) const {
  context_.encrypt_cbc(in, out, blocks, chain);
}

void AESDecrypter::set_key(const SecureBuffer& key) {
  AESKey k(key);
  context_.set_decrypt_key(k.bytes, sizeof k.bytes);
}

void AESDecrypter::process_block(const uint8_t* in, uint8_t* out) const {
  context_.decrypt_block(in, out);
}

void AESDecrypter::process_cbc(const uint8_t* in, uint8_t* out, size_t blocks,
                               uint8_t* chain) const {
  context_.decrypt_cbc(in, out, blocks, chain);
}

Encrypter make_encrypter(CipherKind kind, const SecureBuffer& key) {
  std::unique_ptr<EncrypterImpl> object;
  if (kind == kCipherNone) {
    object = std::make_unique<NoneEncrypter>();
  } else if (kind == kCipherAES) {
    object = std::make_unique<AESEncrypter>();
  } else {
    return Encrypter();
  }
  object->set_key(key);
  return Encrypter(std::move(object));
}

Decrypter make_decrypter(CipherKind kind, const SecureBuffer& key) {
  std::unique_ptr<DecrypterImpl> object;
  if (kind == kCipherNone) {
    object = std::make_unique<NoneDecrypter>();
  } else if (kind == kCipherAES) {
    object = std::make_unique<AESDecrypter>();
  } else {
    return Decrypter();
  }
  object->set_key(key);
  return Decrypter(std::move(object));
}

}  // namespace VAuth
