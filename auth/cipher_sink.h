// CipherSink: a sink that encrypts everything written through it into another sink.
//
// With a block cipher (block size n > 0) the stream is AES in cipher block chaining
// mode: construction writes a fresh random 16-byte initialisation vector in clear,
// then every full block of plaintext is chained and encrypted and written as it fills;
// finish() (or destruction) pads the last block PKCS#7-style (k bytes of value k, a whole
// block of them when the plaintext length is a multiple of n) and writes it. L bytes of
// plaintext thus become 16 + n * (L / n + 1) bytes. With the none kind or an empty
// handle (n = 0) bytes pass through unchanged: no vector, no padding.
//
// Errors: if the random source fails, the sink records error 1 at construction and
// writes nothing at all, so the message cannot go out with a predictable vector. A
// failed write of the underlying sink records error 1 here as well. After an error every
// write returns false. Writes after finish() also fail with error 1.
//
// A sink lives for one message: construct it over the message's sink, write the
// payload, then finish (or destroy) it before the message is handed on. No allocation
// happens per write; the block buffers are allocated once.
//
// Thread safety: none; a sink belongs to one thread. The encrypter may be shared.
#pragma once

#include <cstdint>

#include "vornhalt/auth/cipher.h"
#include "vornhalt/auth/secure_buffer.h"
#include "vornhalt/type/binary_sink.h"
#include "vornhalt/type/sink.h"

namespace VAuth {

class CipherSink : public VType::BinarySink {
 public:
  // REQUIRES: `sink` outlives this object (it is never owned).
  CipherSink(VType::Sink& sink, Encrypter encrypter);
  // finish()es the stream.
  ~CipherSink() override;

  bool put_bytes(uint32_t length, const void* bytes) override;

  // Writes the padded last block. Later calls do nothing. False if an error is recorded.
  bool finish();

 private:
  // Chains and encrypts the full current block and writes it.
  void write_block();
  bool write_target(uint32_t length, const void* bytes);

  VType::Sink& sink_;
  Encrypter encrypter_;
  uint32_t n_;
  SecureBuffer block_;  // plaintext being collected
  SecureBuffer chain_;  // the vector, then the last ciphertext block written
  uint32_t fill_ = 0;
  bool finished_ = false;
};

}  // namespace VAuth
