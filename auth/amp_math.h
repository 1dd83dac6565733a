// The arithmetic and hashing of both handshake variants, shared by the client
// (handshake.cc) and by services (server/amp_server.cc).
//
// Notation: U is the user name in its wire form, [U P] the credential pair (see
// credentials.h), numbers are in their FixedInt wire form at the variant's width, salt
// and tags are 32-bit. A digest becomes a number with load_words over its bytes (its
// first big-endian word is the least significant).
//
// SHA-256 variant (amp2, group amp2_group(), FixedInt2048):
//   x  = H([U P] salt T1)                the password number; its 32 digest bytes are
//                                        the stored form
//   u  = H(U salt A T2)
//   client: K = B^r, r = (a + 1) / (a u + x) mod Q
//   server: B = (A^u G^x)^b, K = (A G)^b
//   M1 = H(U salt A B K T3), M2 = H(U salt A B K T4), key = first 16 bytes of
//   H(U salt A B K T5)
// SHA-1 variant (amp1, group amp_group(), FixedInt288), numbers from the first 16
// digest bytes:
//   x  = H([U P] salt); the stored form is those 16 bytes and four zero bytes
//   e  = H(U A), d = H(U A B)
//   client: K = B^c, c = (a + d) / (a e + x) mod q
//   server: B = (A^e g^x)^b, K = (A g^d)^b
//   M1 = H(U A B K), v = g^x, M2 = H(U A B K v), key = first 16 bytes of
//   H(U A B K v 1)
//
// Every intermediate that derives from the password or the exponents lives in a
// FixedInt or SecureBuffer, which wipe themselves, and the hash inputs are built in one
// wiping buffer.
//
// Thread safety: none for a HashInput; the functions touch only their arguments and
// the read-only groups.
#pragma once

#include <cstdint>

#include "vornhalt/auth/amp_group.h"
#include "vornhalt/auth/credentials.h"
#include "vornhalt/auth/secure_buffer.h"
#include "vornhalt/auth/secure_memory_buffer.h"
#include "vornhalt/type/fixed_int.h"
#include "vornhalt/type/memory_sink.h"

namespace VAuth {

// The growing buffer every hash input of one handshake is built in.
class HashInput {
 public:
  HashInput();
  // Empties (and wipes) the buffer; the sink writes the next input.
  VType::MemorySink& begin();
  VType::MemorySink& sink() { return sink_; }
  // The digest of what was written since begin().
  SecureBuffer sha256();
  SecureBuffer sha1();

 private:
  SecureMemoryBuffer buffer_;
  VType::MemorySink sink_;
};

namespace amp2 {
using Int = VType::FixedInt2048;
inline constexpr int kWords = 8;  // 256-bit numbers from the digests
inline constexpr uint32_t kStoredSize = 32;

// x from the password; `stored_form` (if not null) receives the 32 bytes.
Int password_number(HashInput& h, const Credentials& c, int32_t salt, SecureBuffer* stored_form);
Int stored_password_number(const SecureBuffer& stored_form);
Int scrambler(HashInput& h, const SecureBuffer& user, int32_t salt, const Int& A);
// K on the client's side. 0 when a u + x has no inverse.
Int client_secret(const Int& a, const Int& u, const Int& x, const Int& B);
// M1 (kTagClientProof) or M2 (kTagServerProof).
Int proof(HashInput& h, uint32_t tag, const SecureBuffer& user, int32_t salt, const Int& A,
          const Int& B, const Int& K);
SecureBuffer session_key(HashInput& h, const SecureBuffer& user, int32_t salt, const Int& A,
                         const Int& B, const Int& K);
// Services: v = G^x, B = (A^u v)^b, K = (A G)^b.
Int verifier(const Int& x);
Int server_public(const Int& A, const Int& u, const Int& v, const Int& b);
Int server_secret(const Int& A, const Int& b);
}  // namespace amp2

namespace amp1 {
using Int = VType::FixedInt288;
inline constexpr int kWords = 4;  // 128-bit numbers from the digests
inline constexpr uint32_t kStoredSize = 20;

Int password_number(HashInput& h, const Credentials& c, int32_t salt, SecureBuffer* stored_form);
Int stored_password_number(const SecureBuffer& stored_form);
// e = H(U A); d = H(U A B).
Int scrambler_e(HashInput& h, const SecureBuffer& user, const Int& A);
Int scrambler_d(HashInput& h, const SecureBuffer& user, const Int& A, const Int& B);
Int client_secret(const Int& a, const Int& e, const Int& d, const Int& x, const Int& B);
Int client_proof(HashInput& h, const SecureBuffer& user, const Int& A, const Int& B, const Int& K);
Int server_proof(HashInput& h, const SecureBuffer& user, const Int& A, const Int& B, const Int& K,
                 const Int& v);
// The key digest as a number (the handshake refuses one below 2) and the key.
SecureBuffer key_digest(HashInput& h, const SecureBuffer& user, const Int& A, const Int& B,
                        const Int& K, const Int& v);
Int verifier(const Int& x);
Int server_public(const Int& A, const Int& e, const Int& v, const Int& b);
Int server_secret(const Int& A, const Int& d, const Int& b);
}  // namespace amp1

// Whether 1 < v < p and v^q = 1: v lies in the group's prime-order subgroup and is
// not its identity. A public value outside it would let the other side predict the
// shared secret (0 for v = p, +-1 for v = p - 1) without knowing the password.
template <class Int>
bool in_subgroup(const Int& v, const AmpGroup<Int>& group);

// The first 16 bytes of a digest: the AES key.
SecureBuffer key_from_digest(const SecureBuffer& digest);
// Compares two numbers without an early exit.
template <int N>
bool equal_in_constant_time(const VType::FixedInt<N>& a, const VType::FixedInt<N>& b);

}  // namespace VAuth
