// Block-cipher objects and the counted handles through which they are shared.
//
// EncrypterImpl and DecrypterImpl transform single blocks (and, for the cipher streams,
// runs of blocks in cipher block chaining). Two kinds exist: none (block size 0: the
// streams then pass bytes through unchanged) and AES with a 128-bit key. The AES objects
// use the AES core selected when their key is set (see aes.h).
//
// Encrypter and Decrypter are counted handles (see ref_count.h), possibly empty; an
// empty handle behaves like the none kind in the streams. make_encrypter/make_decrypter
// create an object of a CipherKind with its key already set; any other kind gives an
// empty handle.
//
// Thread safety: a cipher object is immutable once its key is set (the chaining state
// lives in the streams), so one object may serve any number of streams on any threads.
// set_key must not run while another thread uses the object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vornhalt/auth/aes.h"
#include "vornhalt/auth/ref_count.h"
#include "vornhalt/auth/secure_buffer.h"

namespace VAuth {

// The cipher selector of the factories (and of grants on the wire).
using CipherKind = int32_t;
inline constexpr CipherKind kCipherNone = 0;
inline constexpr CipherKind kCipherAES = 1;

// The longest block any cipher kind uses.
inline constexpr int32_t kMaxCipherBlockSize = 16;

class EncrypterImpl : public BaseRefCount {
 public:
  virtual void set_key(const SecureBuffer& key) = 0;
  // Block length in bytes; 0 means no cipher.
  virtual int32_t block_size() const = 0;
  // Encrypts one block. `in` and `out` must not partly overlap.
  virtual void process_block(const uint8_t* in, uint8_t* out) const = 0;
  // Cipher block chaining over `blocks` blocks (see AESContext::encrypt_cbc); `in` may
  // be `out`. The default runs process_block once per block.
  // REQUIRES: 0 < block_size() <= kMaxCipherBlockSize.
  virtual void process_cbc(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t* chain) const;
};

class DecrypterImpl : public BaseRefCount {
 public:
  virtual void set_key(const SecureBuffer& key) = 0;
  virtual int32_t block_size() const = 0;
  virtual void process_block(const uint8_t* in, uint8_t* out) const = 0;
  // As EncrypterImpl::process_cbc, decrypting.
  virtual void process_cbc(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t* chain) const;
};

class NoneEncrypter final : public EncrypterImpl {
 public:
  void set_key(const SecureBuffer&) override {}
  int32_t block_size() const override { return 0; }
  void process_block(const uint8_t*, uint8_t*) const override {}
};

class NoneDecrypter final : public DecrypterImpl {
 public:
  void set_key(const SecureBuffer&) override {}
  int32_t block_size() const override { return 0; }
  void process_block(const uint8_t*, uint8_t*) const override {}
};

// AES-128. The key is the first 16 bytes of the buffer; a shorter buffer is padded with
// zero bytes rather than read past its end.
class AESEncrypter final : public EncrypterImpl {
 public:
  void set_key(const SecureBuffer& key) override;
  int32_t block_size() const override { return 16; }
  // Before set_key the output is all zeros.
  void process_block(const uint8_t* in, uint8_t* out) const override;
  void process_cbc(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t* chain) const override;
  const AESContext& context() const { return context_; }

 private:
  AESContext context_;
};

class AESDecrypter final : public DecrypterImpl {
 public:
  void set_key(const SecureBuffer& key) override;
  int32_t block_size() const override { return 16; }
  void process_block(const uint8_t* in, uint8_t* out) const override;
  void process_cbc(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t* chain) const override;
  const AESContext& context() const { return context_; }

 private:
  AESContext context_;
};

using Encrypter = RefHandle<EncrypterImpl>;
using Decrypter = RefHandle<DecrypterImpl>;

Encrypter make_encrypter(CipherKind kind, const SecureBuffer& key);
Decrypter make_decrypter(CipherKind kind, const SecureBuffer& key);

}  // namespace VAuth
