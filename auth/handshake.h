// The client's side of the handshake: proves knowledge of a password to a service and
// receives the service's grant, in either variant (see amp_math.h for the arithmetic).
//
// Requests (the first byte is operation * 4 + key selector, always clear here):
//   start, SHA-256 variant   00 03 U A          start, SHA-1 variant   00 U A
//   proof                    04 B M1
// Answers:
//   start   scheme byte: 0 no authentication; 1 or 2 the SHA-1 variant; 3 or 4 the
//           SHA-256 variant; for schemes 1 to 4 then B and the 32-bit salt
//   proof   M2, then a 16-byte vector and the grant encrypted with AES-128 in CBC under
//           the session key (a cipher stream to the end of the answer)
//
// run_handshake tries the SHA-256 variant when the service announced it, then (unless
// "disable_amp_sha1" forbids it) the SHA-1 variant. The service's proof is checked
// before the grant is decrypted. After a success with a password in clear, the password
// buffer holds the stored form instead (32 or 20 bytes).
//
// Lines on channel "auth": "AMP server detected: abandon AMP2 attempt",
// "AMP2 authentication failed, response does not match expected token",
// "AMP2 authentication passed, decrypting rest of buffer" and the same two with "AMP+"
// for the SHA-1 variant. On "warning": "Unknown authentication scheme <n>" and
// "Server only supports AMP(SHA1) authentication, but this is disabled" (followed by a
// 5-second pause).
//
// When "disable_amp_sha1" is set and the service did not announce the SHA-256 variant,
// nothing can be tried: the handshake fails at once with `abort` set.
//
// The SHA-256 variant also refuses a B outside the group's prime-order subgroup (as
// it refuses one below 2, before any proof): from such a B the service could predict K
// without knowing the password and so forge its proof. An honest service's B always
// lies in the subgroup.
//
// Two points differ from a plain reading of the grant: the grant is read into fresh
// fields (kind 0, permission 0, no keys), so a grant cut short never inherits the values
// of an earlier one; and a grant that asks for AES on a key of fewer than 16 bytes is
// refused (the handshake fails with "abort" set and a line on "auth"), since that key
// would be padded with zeros.
//
// Thread safety: a handshake runs on its caller's thread and touches its arguments, the
// read-only groups and the random source.
#pragma once

#include <memory>

#include "vornhalt/auth/credentials.h"

namespace VType {
class MemoryBuffer;
class Source;
}  // namespace VType

namespace VAuth {

// How the handshake reaches the service: the first request through the service's
// finder, the second to the server that answered the first.
class HandshakeLink {
 public:
  virtual ~HandshakeLink() = default;
  // Sends the start request; null when no answer came. On an answer the link also
  // learns which server gave it.
  virtual std::unique_ptr<VType::Source> start(VType::MemoryBuffer& request) = 0;
  // Sends the proof request to that server; null when no answer came.
  virtual std::unique_ptr<VType::Source> finish(VType::MemoryBuffer& request) = 0;
};

// The request header byte of an operation and a key selector (0 clear, 1 read key,
// 2 update key).
inline constexpr int8_t request_header(int operation, int key_selector) {
  return static_cast<int8_t>(operation * 4 + key_selector);
}

inline constexpr int kOperationHandshakeStart = 0;
inline constexpr int kOperationHandshakeProof = 1;

// True when the service accepted the credentials (or needs no authentication); `grant`
// is then filled. `mismatch` is set when the service's proof did not match, `abort`
// when no further credentials should be tried. `stored`: the password buffer holds a
// stored form.
bool run_handshake(Credentials& credentials, bool stored, bool amp2_supported, HandshakeLink& link,
                   AuthGrant& grant, bool& mismatch, bool& abort);

// Whether the SHA-1 variant is forbidden: "disable_amp_sha1", read at the first call.
bool amp_sha1_disabled();
// For tests: overrides the setting (-1 goes back to it).
void TEST_set_amp_sha1_disabled(int value);

}  // namespace VAuth
