/*
 * Turns handshake fields into digests, digests into numbers, and combines those numbers by modular
 * multiplication and exponentiation. The templates at the top do the arithmetic once for both
 * widths and pick the group from the integer type; amp2 and amp1 then fix the hash, the fields and
 * their order. Each hashing function restarts the HashInput it is given, so the steps of one
 * handshake can share it one after another. Both sides have to hash the same fields in the same
 * order, or their proofs and keys differ.
 */
#include "vornhalt/auth/amp_math.h"

#include <cstring>

#include "vornhalt/auth/sha1.h"
#include "vornhalt/auth/sha256.h"
#include "vornhalt/type/memory_sink.h"

namespace VAuth {
namespace {

template <class Hash>
SecureBuffer digest_of(const VType::MemoryBuffer& buffer) {
  Hash hash;
  hash.update(buffer.data(), buffer.length());
  SecureBuffer digest(static_cast<uint32_t>(Hash::kDigestSize));
  hash.final(digest.data());
  return digest;
}

template <int N>
VType::FixedInt<N> number(const SecureBuffer& digest, int words) {
  // The word count decides how much of the digest is used: 8 words take all 32 bytes of SHA-256, 4
  // words take 16 of the 20 bytes of SHA-1.
  return VType::FixedInt<N>::load_words({digest.data(), digest.size()}, words);
}

// a * b mod m for 0 <= a, b < m, m using at most half the width less one bit: b is
// taken in two halves so that no product reaches the sign bit.
template <int N>
VType::FixedInt<N> mod_mul(const VType::FixedInt<N>& a, const VType::FixedInt<N>& b,
                           const VType::FixedInt<N>& m) {
  using Int = VType::FixedInt<N>;
  // At 2048 bits the split is at bit 512. With a 1024-bit modulus each partial product stays
  // within 1536 bits, while a * b could fill all 2048.
  constexpr int kHalf = Int::kBits / 4;
  const Int high = b >> kHalf;
  const Int low = b - (high << kHalf);
  // The reduction has to come before the shift: a * high may have 1536 bits, and shifting that by
  // 512 would reach the sign bit.
  const Int upper = ((a * high) % m) << kHalf;
  return ((upper % m) + (a * low) % m) % m;
}

template <int N>
VType::FixedInt<N> power(const VType::FixedInt<N>& base, const VType::FixedInt<N>& exponent,
                         const VType::FixedInt<N>& modulus) {
  VType::FixedInt<N> e = exponent;
  return VType::FixedInt<N>::mod_pow(base, e, modulus);
}

// Has no general body, so a third integer type needs its own specialization.
template <class Int>
const AmpGroup<Int>& group_of();
template <>
const Amp2Group& group_of<VType::FixedInt2048>() {
  return amp2_group();
}
template <>
const AmpSha1Group& group_of<VType::FixedInt288>() {
  return amp_group();
}

// g^x.
template <class Int>
Int verifier_in(const Int& x) {
  const AmpGroup<Int>& g = group_of<Int>();
  return power(g.generator, x, g.prime);
}

// (A^s v)^b, the service's public value with scrambler s.
template <class Int>
Int server_public_in(const Int& A, const Int& s, const Int& v, const Int& b) {
  const AmpGroup<Int>& g = group_of<Int>();
  return power(mod_mul(power(A, s, g.prime), v, g.prime), b, g.prime);
}

}  // namespace

// The sink is built on the address of buffer_, so buffer_ has to stay declared before sink_.
HashInput::HashInput() : buffer_(1024), sink_(&buffer_, false) {}

VType::MemorySink& HashInput::begin() {
  // Without this the next input would be appended to the previous one. The digest calls leave the
  // buffer filled, so its content stays until the next begin().
  buffer_.wipe();
  return sink_;
}

SecureBuffer HashInput::sha256() { return digest_of<SHA256>(buffer_); }
SecureBuffer HashInput::sha1() { return digest_of<SHA1>(buffer_); }

SecureBuffer key_from_digest(const SecureBuffer& digest) {
  SecureBuffer key;
  // A digest shorter than 16 bytes is taken whole, so the copy does not run past its end.
  key.assign(digest.data(), digest.size() < 16 ? digest.size() : 16);
  return key;
}

template <class Int>
bool in_subgroup(const Int& v, const AmpGroup<Int>& group) {
  if (!(v > Int::from_int(1)) || !(v < group.prime)) return false;
  // The subprime is prime, so a v other than 1 that passes has exactly that order. With p = 23 and
  // q = 11, 2 passes, while 22 is in range but 22^11 is 22, and it is refused.
  return power(v, group.subprime, group.prime) == Int::from_int(1);
}
// The template body is visible in this source file only, so each width that callers use has to be
// instantiated here.
template bool in_subgroup(const VType::FixedInt288&, const AmpSha1Group&);
template bool in_subgroup(const VType::FixedInt2048&, const Amp2Group&);

template <int N>
bool equal_in_constant_time(const VType::FixedInt<N>& a, const VType::FixedInt<N>& b) {
  uint32_t diff = 0;
  for (int i = 0; i < N; ++i) diff |= a.word(i) ^ b.word(i);
  return diff == 0;
}
template bool equal_in_constant_time(const VType::FixedInt288&, const VType::FixedInt288&);
template bool equal_in_constant_time(const VType::FixedInt2048&, const VType::FixedInt2048&);

namespace amp2 {

Int password_number(HashInput& h, const Credentials& c, int32_t salt, SecureBuffer* stored_form) {
  VType::MemorySink& s = h.begin();
  c.put(s);
  s.put_int32(salt);
  s.put_int32(static_cast<int32_t>(kTagPasswordHash));
  SecureBuffer digest = h.sha256();
  // Copied from the very digest that gives x, so stored_password_number later returns the same x
  // without the password.
  if (stored_form != nullptr) *stored_form = digest;
  return number<64>(digest, kWords);
}

Int stored_password_number(const SecureBuffer& stored_form) {
  return number<64>(stored_form, kWords);
}

Int scrambler(HashInput& h, const SecureBuffer& user, int32_t salt, const Int& A) {
  VType::MemorySink& s = h.begin();
  user.put(s);
  s.put_int32(salt);
  A.write(s);
  s.put_int32(static_cast<int32_t>(kTagScrambler));
  return number<64>(h.sha256(), kWords);
}

Int client_secret(const Int& a, const Int& u, const Int& x, const Int& B) {
  const Amp2Group& g = amp2_group();
  // With B = G^((a u + x) b), dividing by a u + x in the exponent leaves K = G^((a + 1) b), which
  // is the service's (A G)^b. For Q = 11, a = 3, u = 2, x = 4: a u + x = 10, its inverse is 10, r
  // = 40 mod 11 = 7, and 10 * 7 = 70 is 4 = a + 1 modulo 11.
  const Int w = Int::mod_inverse(a * u + x, g.subprime);
  Int r = (w * (a + Int::from_int(1))) % g.subprime;
  return Int::mod_pow(B, r, g.prime);
}

namespace {
void transcript(VType::MemorySink& s, const SecureBuffer& user, int32_t salt, const Int& A,
                const Int& B, const Int& K) {
  user.put(s);
  s.put_int32(salt);
  A.write(s);
  B.write(s);
  K.write(s);
}
}  // namespace

Int proof(HashInput& h, uint32_t tag, const SecureBuffer& user, int32_t salt, const Int& A,
          const Int& B, const Int& K) {
  VType::MemorySink& s = h.begin();
  transcript(s, user, salt, A, B, K);
  s.put_int32(static_cast<int32_t>(tag));
  return number<64>(h.sha256(), kWords);
}

SecureBuffer session_key(HashInput& h, const SecureBuffer& user, int32_t salt, const Int& A,
                         const Int& B, const Int& K) {
  VType::MemorySink& s = h.begin();
  transcript(s, user, salt, A, B, K);
  s.put_int32(static_cast<int32_t>(kTagKey));
  return key_from_digest(h.sha256());
}

Int verifier(const Int& x) { return verifier_in(x); }

Int server_public(const Int& A, const Int& u, const Int& v, const Int& b) {
  return server_public_in(A, u, v, b);
}

Int server_secret(const Int& A, const Int& b) {
  const Amp2Group& g = amp2_group();
  // mod_mul needs both factors below the modulus, so A is reduced first.
  return power(mod_mul(A % g.prime, g.generator, g.prime), b, g.prime);
}

}  // namespace amp2

namespace amp1 {
namespace {
void transcript(VType::MemorySink& s, const SecureBuffer& user, const Int& A, const Int& B,
                const Int& K) {
  user.put(s);
  A.write(s);
  B.write(s);
  K.write(s);
}
}  // namespace

Int password_number(HashInput& h, const Credentials& c, int32_t salt, SecureBuffer* stored_form) {
  VType::MemorySink& s = h.begin();
  c.put(s);
  s.put_int32(salt);
  const Int x = number<9>(h.sha1(), kWords);
  if (stored_form != nullptr) {
    SecureMemoryBuffer bytes(kStoredSize);
    VType::MemorySink out(&bytes, false);
    // Only four words of x are filled, so the fifth is written as zero and the form gets its 20
    // bytes. Reading five words back therefore gives the same x.
    x.store_words(out, 5);
    stored_form->assign(bytes.data(), bytes.length());
  }
  return x;
}

Int stored_password_number(const SecureBuffer& stored_form) { return number<9>(stored_form, 5); }

Int scrambler_e(HashInput& h, const SecureBuffer& user, const Int& A) {
  VType::MemorySink& s = h.begin();
  user.put(s);
  A.write(s);
  return number<9>(h.sha1(), kWords);
}

// Takes B as input, so a service can compute d only after its public value and before its secret.
Int scrambler_d(HashInput& h, const SecureBuffer& user, const Int& A, const Int& B) {
  VType::MemorySink& s = h.begin();
  user.put(s);
  A.write(s);
  B.write(s);
  return number<9>(h.sha1(), kWords);
}

Int client_secret(const Int& a, const Int& e, const Int& d, const Int& x, const Int& B) {
  const AmpSha1Group& g = amp_group();
  const Int w = Int::mod_inverse(a * e + x, g.subprime);
  Int c = (w * (a + d)) % g.subprime;
  return Int::mod_pow(B, c, g.prime);
}

Int client_proof(HashInput& h, const SecureBuffer& user, const Int& A, const Int& B, const Int& K) {
  VType::MemorySink& s = h.begin();
  transcript(s, user, A, B, K);
  return number<9>(h.sha1(), kWords);
}

Int server_proof(HashInput& h, const SecureBuffer& user, const Int& A, const Int& B, const Int& K,
                 const Int& v) {
  VType::MemorySink& s = h.begin();
  transcript(s, user, A, B, K);
  v.write(s);
  return number<9>(h.sha1(), kWords);
}

SecureBuffer key_digest(HashInput& h, const SecureBuffer& user, const Int& A, const Int& B,
                        const Int& K, const Int& v) {
  VType::MemorySink& s = h.begin();
  transcript(s, user, A, B, K);
  v.write(s);
  // Sets this input apart from that of server_proof, which hashes the same fields up to here.
  // Without it the key would be the first 16 digest bytes, the same ones that the proof sends
  // openly.
  s.put_uint32(1);
  return h.sha1();
}

Int verifier(const Int& x) { return verifier_in(x); }

Int server_public(const Int& A, const Int& e, const Int& v, const Int& b) {
  return server_public_in(A, e, v, b);
}

Int server_secret(const Int& A, const Int& d, const Int& b) {
  const AmpSha1Group& g = amp_group();
  // The inner power is already below the prime, as mod_mul requires; only A needs reducing.
  return power(mod_mul(A % g.prime, power(g.generator, d, g.prime), g.prime), b, g.prime);
}

}  // namespace amp1
}  // namespace VAuth
