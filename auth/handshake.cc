/*
 * Runs up to two password exchanges with a service, SHA-256 first and SHA-1 as the fallback. In
 * each variant the start function draws a secret a, sends A and branches on the scheme byte; the
 * finish function derives K from B, sends M1, checks M2 and lets take_grant decrypt what follows.
 * Answers are read strictly in wire order, so no read can be moved or dropped. The flags mismatch
 * and abort are set here but never cleared, so the caller must start them as false. The SHA-1
 * override is the one piece of state shared between handshakes.
 */
#include "vornhalt/auth/handshake.h"

#include <atomic>

#include "vornhalt/auth/amp_math.h"
#include "vornhalt/auth/cipher_source.h"
#include "vornhalt/auth/random.h"
#include "vornhalt/config/parameters.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/source.h"
#include "vornhalt/util/monitor.h"

namespace VAuth {
namespace {

// A negative value means no override, 0 allows the SHA-1 variant and a positive value forbids it.
std::atomic<int> sha1_override{-1};

// Scheme bytes of the start answer.
constexpr int8_t kSchemeNone = 0;
bool is_sha1_scheme(int8_t s) { return s == 1 || s == 2; }
bool is_sha256_scheme(int8_t s) { return s == 3 || s == 4; }
constexpr int8_t kAmp2Marker = 3;

void auth_line(const char* text) { VUtil::MonitorLine(VUtil::channels::auth()) << text; }

void unknown_scheme(int8_t scheme) {
  // The cast makes the byte print as a signed number: 0xFB appears as -5.
  VUtil::MonitorLine(VUtil::channels::warning())
      << "Unknown authentication scheme " << static_cast<int>(scheme);
}

// The service needs no authentication.
bool no_authentication(Credentials& c, bool stored, AuthGrant& grant) {
  // Only the kind and the permission are written; the keys in `grant` keep whatever they held.
  grant.cipher_kind = 0;
  grant.permission = 2;
  // Without a proof there is no stored form to put in its place, so a clear password is zeroed and
  // keeps its length. A stored form is left for the next handshake.
  if (!stored) c.password.wipe();
  return true;
}

// Reads the grant that follows the service's proof, decrypting with `key`, and hands it
// over. False (with `abort` set) when its keys are unusable.
bool take_grant(VType::Source& response, const SecureBuffer& key, Credentials& c, bool stored,
                const SecureBuffer& stored_form, AuthGrant& grant, bool& abort) {
  AuthGrant fresh;
  // A new AuthGrant starts with 16-byte keys. Left at that size, a key the service never sent
  // would pass keys_usable.
  fresh.read_key.resize(0);
  fresh.update_key.resize(0);
  {
    CipherSource decrypting(response, make_decrypter(kCipherAES, key));
    // The result of get is not consulted: a grant cut short passes as long as the keys its kind
    // needs were read, and the remaining fields stay zero or empty.
    fresh.get(decrypting);
  }
  if (!fresh.keys_usable()) {
    auth_line("Grant refused: it asks for AES with a key of fewer than 16 bytes");
    abort = true;
    return false;
  }
  // Only from here on are the caller's grant and password changed, so every earlier failure leaves
  // both as they were.
  grant = std::move(fresh);
  if (!stored) c.password = stored_form;
  return true;
}

// Sends a start request: the header, the SHA-256 marker (when given), U and A.
template <class Int>
std::unique_ptr<VType::Source> send_start(HandshakeLink& link, bool marker, const Credentials& c,
                                          const Int& A) {
  VType::DynamicMemoryBuffer request(512);
  {
    VType::MemorySink s(&request, false);
    s.put_int8(request_header(kOperationHandshakeStart, 0));
    // With the marker the second byte is 3; without it, it is the '[' (0x5B) that opens U.
    if (marker) s.put_int8(kAmp2Marker);
    c.put_user(s);
    A.write(s);
  }
  return link.start(request);
}

// Sends a proof request: the header, B and M1.
template <class Int>
std::unique_ptr<VType::Source> send_proof(HandshakeLink& link, const Int& B, const Int& m1) {
  VType::DynamicMemoryBuffer request(512);
  {
    VType::MemorySink s(&request, false);
    s.put_int8(request_header(kOperationHandshakeProof, 0));
    B.write(s);
    m1.write(s);
  }
  return link.finish(request);
}

// ---- SHA-256 variant ----

bool amp2_finish(VType::Source& answer, const amp2::Int& a, const amp2::Int& A, Credentials& c,
                 bool stored, HandshakeLink& link, AuthGrant& grant, bool& mismatch, bool& abort) {
  using amp2::Int;
  Int B;
  B.read(answer);
  if (B < Int::from_int(2)) return false;
  // A B outside the subgroup makes K predictable: a service that does not know the
  // password could then forge its proof (M2 holds no verifier in this variant).
  if (!in_subgroup(B, amp2_group())) return false;
  int32_t salt = 0;
  if (!answer.get_int32(salt)) return false;

  HashInput h;
  SecureBuffer stored_form;
  // `stored_form` is filled only when the password is in clear, which is also the only case in
  // which take_grant copies it.
  const Int x = stored ? amp2::stored_password_number(c.password)
                       : amp2::password_number(h, c, salt, &stored_form);
  const Int u = amp2::scrambler(h, c.user, salt, A);
  const Int K = amp2::client_secret(a, u, x, B);
  const Int m1 = amp2::proof(h, kTagClientProof, c.user, salt, A, B, K);

  std::unique_ptr<VType::Source> reply = send_proof(link, B, m1);
  if (!reply) return false;
  Int m2;
  m2.read(*reply);
  const Int expected = amp2::proof(h, kTagServerProof, c.user, salt, A, B, K);
  // The comparison takes the same time wherever the numbers differ, so timing does not tell how
  // much of a guessed M2 was right.
  if (!equal_in_constant_time(m2, expected)) {
    auth_line("AMP2 authentication failed, response does not match expected token");
    mismatch = true;
    return false;
  }
  auth_line("AMP2 authentication passed, decrypting rest of buffer");
  const SecureBuffer key = amp2::session_key(h, c.user, salt, A, B, K);
  return take_grant(*reply, key, c, stored, stored_form, grant, abort);
}

bool amp2_start(Credentials& c, bool stored, HandshakeLink& link, AuthGrant& grant, bool& mismatch,
                bool& abort) {
  using amp2::Int;
  const Amp2Group& g = amp2_group();
  const Int one = Int::from_int(1);
  Int a;
  Int A;
  do {
    // Reducing by the subgroup's order can yield 0 or 1, which the loop condition rejects along
    // with an A of 0 or 1.
    a = Int::random_words(8, random_u32) % g.subprime;
    // mod_pow works on a copy, so `a` is intact when amp2_finish needs it for K.
    Int e = a;
    A = Int::mod_pow(g.generator, e, g.prime);
  } while (!(A > one && a > one));

  std::unique_ptr<VType::Source> answer = send_start(link, true, c, A);
  if (!answer) return false;
  int8_t scheme = 0;
  if (!answer->get_int8(scheme)) return false;
  if (scheme == kSchemeNone) return no_authentication(c, stored, grant);
  if (is_sha1_scheme(scheme)) {
    // The false returned below makes run_handshake go on to the SHA-1 variant with a start request
    // of its own, unless `abort` is set. The pause blocks the calling thread.
    auth_line("AMP server detected: abandon AMP2 attempt");
    if (amp_sha1_disabled()) {
      VUtil::MonitorLine(VUtil::channels::warning())
          << "Server only supports AMP(SHA1) authentication, but this is disabled";
      abort = true;
      VThread::sleep(VThread::from_seconds(5.0));
    }
    return false;
  }
  if (is_sha256_scheme(scheme))
    return amp2_finish(*answer, a, A, c, stored, link, grant, mismatch, abort);
  unknown_scheme(scheme);
  return false;
}

// ---- SHA-1 variant ----

bool amp_finish(VType::Source& answer, const amp1::Int& a, const amp1::Int& A, Credentials& c,
                bool stored, HandshakeLink& link, AuthGrant& grant, bool& mismatch, bool& abort) {
  using amp1::Int;
  Int B;
  B.read(answer);
  // Fewer than 2 bits means 0 or 1. The same test guards m1, the key digest, a and A.
  if (Int::bit_length(B) < 2) return false;
  int32_t salt = 0;
  if (!answer.get_int32(salt)) return false;

  HashInput h;
  SecureBuffer stored_form;
  const Int x = stored ? amp1::stored_password_number(c.password)
                       : amp1::password_number(h, c, salt, &stored_form);
  const Int e = amp1::scrambler_e(h, c.user, A);
  // d depends on B, so unlike e it cannot be computed before the answer arrives.
  const Int d = amp1::scrambler_d(h, c.user, A, B);
  const Int K = amp1::client_secret(a, e, d, x, B);
  const Int m1 = amp1::client_proof(h, c.user, A, B, K);
  if (Int::bit_length(m1) < 2) return false;
  const Int v = amp1::verifier(x);
  // Unlike the SHA-256 proof, M2 here also covers the verifier v. It and the key digest are
  // computed before anything is sent, so a degenerate digest ends the handshake without a proof
  // request.
  const Int expected = amp1::server_proof(h, c.user, A, B, K, v);
  const SecureBuffer key_digest = amp1::key_digest(h, c.user, A, B, K, v);
  if (Int::bit_length(Int::load_words({key_digest.data(), key_digest.size()}, amp1::kWords)) < 2)
    return false;

  std::unique_ptr<VType::Source> reply = send_proof(link, B, m1);
  if (!reply) return false;
  Int m2;
  m2.read(*reply);
  if (!equal_in_constant_time(m2, expected)) {
    auth_line("AMP+ authentication failed, response does not match expected token");
    mismatch = true;
    return false;
  }
  auth_line("AMP+ authentication passed, decrypting rest of buffer");
  return take_grant(*reply, key_from_digest(key_digest), c, stored, stored_form, grant, abort);
}

bool amp_start(Credentials& c, bool stored, HandshakeLink& link, AuthGrant& grant, bool& mismatch,
               bool& abort) {
  using amp1::Int;
  const AmpSha1Group& g = amp_group();
  Int a;
  Int A;
  do {
    a = Int::random_words(4, random_u32);
    Int e = a;
    A = Int::mod_pow(g.generator, e, g.prime);
  } while (Int::bit_length(A) < 2 || Int::bit_length(a) < 2);

  std::unique_ptr<VType::Source> answer = send_start(link, false, c, A);
  if (!answer) return false;
  int8_t scheme = 0;
  if (!answer->get_int8(scheme)) return false;
  if (scheme == kSchemeNone) return no_authentication(c, stored, grant);
  // A SHA-256 scheme is not accepted in answer to this start: 3 or 4 ends up in the warning as
  // unknown.
  if (is_sha1_scheme(scheme))
    return amp_finish(*answer, a, A, c, stored, link, grant, mismatch, abort);
  unknown_scheme(scheme);
  return false;
}

}  // namespace

bool amp_sha1_disabled() {
  // Relaxed order is enough because the flag stands alone and publishes no other data.
  const int forced = sha1_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced != 0;
  return VConfig::params::disable_amp_sha1.get();
}

void TEST_set_amp_sha1_disabled(int value) {
  sha1_override.store(value, std::memory_order_relaxed);
}

bool run_handshake(Credentials& credentials, bool stored, bool amp2_supported, HandshakeLink& link,
                   AuthGrant& grant, bool& mismatch, bool& abort) {
  // Any failure without `abort` falls through to the SHA-1 variant, whether no answer came, B was
  // refused or the proof did not match. A mismatch recorded here remains set even if the second
  // variant succeeds.
  if (amp2_supported && amp2_start(credentials, stored, link, grant, mismatch, abort)) return true;
  if (abort) return false;
  if (amp_sha1_disabled()) {
    // A service that does not speak the SHA-256 variant cannot be reached by any
    // credentials: without `abort` the caller would offer the same ones for ever.
    if (!amp2_supported) abort = true;
    return false;
  }
  // Reads the password afresh: a failed first variant has not replaced it.
  return amp_start(credentials, stored, link, grant, mismatch, abort);
}

}  // namespace VAuth
