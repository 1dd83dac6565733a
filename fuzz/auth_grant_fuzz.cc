// The grant record, in clear and as the handshake reads it: through a cipher source
// under a fixed key.
//
// Input: a mode byte (bit 0: decrypt first), then the record. The fields must be read
// in order without a read past the data (the copy is exact-size), the keys may hold at
// most 1024 bytes, and a grant the handshake would take must have keys of at least 16
// bytes wherever its kind asks for AES.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "source_ops.h"
#include "vornhalt/auth/cipher.h"
#include "vornhalt/auth/cipher_source.h"
#include "vornhalt/auth/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  VFuzz::FuzzInput input(data + 1, size - 1);
  VAuth::AuthGrant grant;
  grant.read_key.resize(0);
  grant.update_key.resize(0);
  bool read = false;
  if ((data[0] & 1) != 0) {
    VAuth::SecureBuffer key(16);
    for (uint32_t i = 0; i < 16; ++i) key.data()[i] = static_cast<uint8_t>(i * 7);
    VAuth::CipherSource decrypting(input.source, VAuth::make_decrypter(VAuth::kCipherAES, key));
    read = grant.get(decrypting);
  } else {
    read = grant.get(input.source);
  }
  VFuzz::require(grant.read_key.size() <= VAuth::SecureBuffer::kMaxLength);
  VFuzz::require(grant.update_key.size() <= VAuth::SecureBuffer::kMaxLength);
  if (grant.keys_usable()) {
    if (VAuth::read_key_kind(grant.cipher_kind) == VAuth::kCipherAES)
      VFuzz::require(grant.read_key.size() >= 16);
    if (VAuth::update_key_kind(grant.cipher_kind) == VAuth::kCipherAES)
      VFuzz::require(grant.update_key.size() >= 16);
  }
  (void)read;
  return 0;
}
