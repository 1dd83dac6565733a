/*
 * Writes and reads the login pair and the service's grant field by field, in the same order both
 * ways, and maps a grant's cipher kind to the cipher of each key.
 */
#include "vornhalt/auth/credentials.h"

#include "vornhalt/type/sink.h"
#include "vornhalt/type/source.h"

namespace VAuth {

bool Credentials::put(VType::Sink& sink) const {
  sink.put_begin();
  user.put(sink);
  password.put(sink);
  sink.put_end();
  return sink.ok();
}

bool Credentials::get(VType::Source& source) {
  // Each read runs only if the one before it succeeded; the result then comes from the source's
  // state.
  source.expect_begin() && user.get(source) && password.get(source) && source.expect_end();
  return source.ok();
}

CipherKind read_key_kind(int32_t grant_cipher_kind) {
  return grant_cipher_kind == 1 ? kCipherAES : kCipherNone;
}

CipherKind update_key_kind(int32_t grant_cipher_kind) {
  return grant_cipher_kind == 1 || grant_cipher_kind == 2 ? kCipherAES : kCipherNone;
}

bool AuthGrant::put(VType::Sink& sink) const {
  sink.put_int8(static_cast<int8_t>(cipher_kind));
  sink.put_int8(static_cast<int8_t>(permission));
  read_key.put(sink);
  update_key.put(sink);
  return sink.ok();
}

bool AuthGrant::get(VType::Source& source) {
  int8_t kind = 0;
  int8_t level = 0;
  if (!source.get_int8(kind)) return false;
  // Stored before the next read, so a grant cut after one byte still keeps its kind. The byte is
  // sign-extended: 0xFF becomes -1.
  cipher_kind = kind;
  if (!source.get_int8(level)) return false;
  permission = level;
  return read_key.get(source) && update_key.get(source);
}

bool AuthGrant::keys_usable() const {
  // With kind 2 an empty read key passes, since only the update key is then used with AES.
  if (read_key_kind(cipher_kind) == kCipherAES && read_key.size() < 16) return false;
  if (update_key_kind(cipher_kind) == kCipherAES && update_key.size() < 16) return false;
  return true;
}

}  // namespace VAuth
