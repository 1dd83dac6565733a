/*
 * Creates cipher objects and chains blocks through them. The factories build the object for a
 * kind, call set_key on it and only then wrap it in a counted handle. The base classes run cipher
 * block chaining over the virtual process_block, one block at a time, while the AES classes
 * override this with one call into their context. The chain bytes belong to the caller and are
 * updated in place, so consecutive calls continue one stream.
 */
#include "vornhalt/auth/cipher.h"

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
  // Clears the stack copy as soon as set_key returns; the deleted copy operations keep a second
  // one from arising.
  ~AESKey() { secure_wipe(bytes, sizeof bytes); }
  uint8_t bytes[16] = {};
};

// A new object of `kind` with its key set, in a handle holding the first reference; an
// empty handle for an unknown kind.
template <class Impl, class None, class AES>
RefHandle<Impl> make_cipher(CipherKind kind, const SecureBuffer& key) {
  std::unique_ptr<Impl> object;
  switch (kind) {
    case kCipherNone:
      object = std::make_unique<None>();
      break;
    case kCipherAES:
      object = std::make_unique<AES>();
      break;
    default:
      return RefHandle<Impl>();
  }
  object->set_key(key);
  return RefHandle<Impl>(std::move(object));
}

}  // namespace

void EncrypterImpl::process_cbc(const uint8_t* in, uint8_t* out, size_t blocks,
                                uint8_t* chain) const {
  const auto n = static_cast<size_t>(block_size());
  uint8_t x[kMaxCipherBlockSize];
  for (size_t b = 0; b < blocks; ++b, in += n, out += n) {
    // x is separate from `out`, so chaining also works in place.
    for (size_t i = 0; i < n; ++i) x[i] = in[i] ^ chain[i];
    // The ciphertext lands in `chain`, which makes it the next block's chaining value as well as
    // this block's output.
    process_block(x, chain);
    std::memcpy(out, chain, n);
  }
  // XORed with public ciphertext, the last plaintext block could be recovered from x.
  secure_wipe(x, sizeof x);
}

void DecrypterImpl::process_cbc(const uint8_t* in, uint8_t* out, size_t blocks,
                                uint8_t* chain) const {
  const auto n = static_cast<size_t>(block_size());
  uint8_t c[kMaxCipherBlockSize];
  for (size_t b = 0; b < blocks; ++b, in += n, out += n) {
    // When `in` is `out`, process_block overwrites the ciphertext, yet it is still needed as the
    // next chaining value.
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
  return make_cipher<EncrypterImpl, NoneEncrypter, AESEncrypter>(kind, key);
}

Decrypter make_decrypter(CipherKind kind, const SecureBuffer& key) {
  return make_cipher<DecrypterImpl, NoneDecrypter, AESDecrypter>(kind, key);
}

}  // namespace VAuth
