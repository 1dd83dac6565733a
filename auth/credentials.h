// Credentials and AuthGrant: what the handshake authenticates with and what it yields.
//
// Credentials is a user name and a password, each in a SecureBuffer. The password is
// either the password itself or, when the caller says so, the stored form a former
// successful handshake left in its place (20 bytes for the SHA-1 variant, 32 for the
// SHA-256 one). Wire forms:
//   user (U)        put_begin, int32 length, the bytes, put_end   (SecureBuffer's form)
//   pair ([U P])    put_begin, U, the password in the same form, put_end
// The pair is also the whole content of a credentials file.
//
// AuthGrant is the service's grant: the cipher kind (0 no encryption, 1 AES for both
// keys, 2 AES for the update key only), the permission (1 read, 2 update) and the two
// keys. Wire form: int8 cipher kind, int8 permission, the read key and the update key
// in SecureBuffer's form (at most 1024 bytes each).
//
// Thread safety: none; each object belongs to one thread at a time.
#pragma once

#include <cstdint>

#include "vornhalt/auth/cipher.h"
#include "vornhalt/auth/secure_buffer.h"

namespace VType {
class Sink;
class Source;
}  // namespace VType

namespace VAuth {

struct Credentials {
  SecureBuffer user{16};
  SecureBuffer password{16};

  bool put_user(VType::Sink& sink) const { return user.put(sink); }
  bool put(VType::Sink& sink) const;
  // Reads the pair; true when it was read without error (the source records any).
  bool get(VType::Source& source);
};

// The cipher kind of each key, from a grant's cipher_kind.
CipherKind read_key_kind(int32_t grant_cipher_kind);
CipherKind update_key_kind(int32_t grant_cipher_kind);

struct AuthGrant {
  int32_t cipher_kind = 0;
  int32_t permission = 0;
  SecureBuffer read_key{16};
  SecureBuffer update_key{16};

  bool put(VType::Sink& sink) const;
  // Reads the fields in order; on a failure the fields not reached keep their value.
  bool get(VType::Source& source);
  // False when a key whose kind is AES holds fewer than 16 bytes: the cipher would pad
  // it with zeros, so the traffic would be protected by a key others can guess.
  bool keys_usable() const;
};

}  // namespace VAuth
