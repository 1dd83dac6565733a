/*
 * Answers the two messages of a password login, a start and then a proof, in a SHA-256 and a SHA-1
 * variant. answer_start reads the name and the client's public number, computes the shared secret,
 * sends the server's public number and the salt, and keeps a Session keyed by that number.
 * answer_proof finds the Session by the number the client repeats, checks the proof, and sends the
 * server's proof followed by the grant encrypted under the session key. lock_ guards the session
 * table and its age order; the arithmetic runs outside it.
 */
#include "vornhalt/auth/server/amp_server.h"

#include <vector>

#include "vornhalt/auth/amp_math.h"
#include "vornhalt/auth/cipher_sink.h"
#include "vornhalt/auth/random.h"
#include "vornhalt/auth/sha256.h"
#include "vornhalt/type/byte_order.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"
#include "vornhalt/type/sink.h"
#include "vornhalt/type/source.h"

namespace VAuth {

// What a start leaves for its proof. The private exponent is not kept, because the shared secret
// (K2 or K1) is already computed; v1 is, since the SHA-1 server proof and key digest take it
// again.
struct AmpServer::Session {
  bool sha256 = true;
  SecureBuffer user;
  int32_t salt = 0;
  amp2::Int A2, B2, K2;
  amp1::Int A1, B1, K1, v1;
  AuthGrant grant;
};

namespace {

constexpr int8_t kSchemeNone = 0;
constexpr int8_t kSchemeSha1 = 1;
constexpr int8_t kSchemeSha256 = 3;
constexpr uint8_t kAmp2Marker = 3;
constexpr uint8_t kRecordBegin = 0x5B;

template <class Int>
std::string session_key(char variant, const Int& B) {
  VType::DynamicMemoryBuffer bytes(300);
  {
    VType::MemorySink s(&bytes, false);
    B.write(s);
  }
  // The variant character keeps the two kinds of session apart in the one table, whatever bytes B
  // writes.
  std::string key(1, variant);
  key.append(reinterpret_cast<const char*>(bytes.data()), bytes.length());
  return key;
}

// A private exponent in 2 ... q - 1.
template <class Int>
Int private_exponent(const Int& q) {
  const Int two = Int::from_int(2);
  // For a 256-bit q this draws 256 / 32 + 2 = 10 words, 64 bits more than q has, so the remainder
  // is close to uniform. The remainder lies in 0 ... q - 3, and adding 2 gives the stated range.
  return Int::random_words(Int::bit_length(q) / 32 + 2, random_u32) % (q - two) + two;
}

// The user name after a start's first byte 0x5B: length, bytes, "]".
bool read_user_rest(VType::Source& request, SecureBuffer& user) {
  int32_t length = 0;
  if (!request.get_int32(length)) return false;
  if (length < 0 || static_cast<uint32_t>(length) > SecureBuffer::kMaxLength) return false;
  SecureBuffer bytes(static_cast<uint32_t>(length));
  if (length > 0 && !request.get_bytes(static_cast<uint32_t>(length), bytes.data())) return false;
  if (!request.expect_end()) return false;
  user = std::move(bytes);
  return true;
}

void write_grant(VType::Sink& answer, const SecureBuffer& key, const AuthGrant& grant) {
  CipherSink encrypting(answer, make_encrypter(kCipherAES, key));
  grant.put(encrypting);
  encrypting.finish();
}

}  // namespace

AmpServer::AmpServer(AmpSchemes schemes, Lookup lookup)
    : schemes_(schemes), lookup_(std::move(lookup)) {}

AmpServer::~AmpServer() = default;

int32_t AmpServer::unknown_user_salt(const SecureBuffer& user) {
  SHA256 h;
  h.update("salt/", 5);
  h.update(user.data(), user.size());
  uint8_t d[SHA256::kDigestSize];
  h.final(d);
  return static_cast<int32_t>(VType::load_big_endian<uint32_t>(d));
}

void AmpServer::keep(std::string key, std::unique_ptr<Session> session) {
  VThread::ScopedLock hold(lock_);
  // order_ lists each key of sessions_ once, oldest first. A key already present keeps its place
  // and only its session is replaced. The key is copied here, before the next line moves it.
  if (sessions_.count(key) == 0) order_.push_back(key);
  sessions_[std::move(key)] = std::move(session);
  while (order_.size() > kMaxSessions) {
    sessions_.erase(order_.front());
    order_.pop_front();
  }
}

template <class Int>
bool AmpServer::resolve(const SecureBuffer& user, AmpAccount::Secret own_stored_form, HashInput& h,
                        Session& s, Int& x) {
  constexpr bool kSha256 = Int::kWords == amp2::Int::kWords;
  AmpAccount account;
  const bool known =
      lookup_ && lookup_(user, account) &&
      (account.kind == AmpAccount::Secret::password || account.kind == own_stored_form);
  // Also taken when the account holds only the other variant's stored form. The random x lets the
  // caller compute an answer of the usual shape; false tells it to keep no session, so a later
  // proof finds none.
  if (!known) {
    s.salt = unknown_user_salt(user);
    x = Int::random_words(kSha256 ? amp2::kWords : amp1::kWords, random_u32);
    return false;
  }
  s.salt = account.salt;
  s.grant = account.grant;
  if (account.kind == AmpAccount::Secret::password) {
    Credentials c;
    c.user = user;
    c.password = account.secret;
    if constexpr (kSha256) {
      x = amp2::password_number(h, c, account.salt, nullptr);
    } else {
      x = amp1::password_number(h, c, account.salt, nullptr);
    }
  } else if constexpr (kSha256) {
    x = amp2::stored_password_number(account.secret);
  } else {
    x = amp1::stored_password_number(account.secret);
  }
  return true;
}

bool AmpServer::answer_start(VType::Source& request, VType::Sink& answer) {
  uint8_t first = 0;
  if (!request.get_uint8(first)) return false;
  SecureBuffer user;
  if (first == kAmp2Marker) {
    if (!user.get(request)) return false;
  } else if (first == kRecordBegin) {
    // The byte already read was the record's opening 0x5B, so only the rest is left; after the
    // marker 3, get() reads a whole record itself.
    if (!read_user_rest(request, user)) return false;
  } else {
    return false;
  }
  if (schemes_ == AmpSchemes::none) {
    answer.put_int8(kSchemeNone);
    return answer.ok();
  }
  if (first == kAmp2Marker) {
    // A start in a variant the service does not take is answered with one byte naming the variant
    // it does take, and no session: marker 3 under sha1_only yields just the byte 1.
    if (schemes_ == AmpSchemes::sha1_only) {
      answer.put_int8(kSchemeSha1);
      return answer.ok();
    }
    return start_sha256(user, request, answer);
  }
  if (schemes_ == AmpSchemes::sha256_only) {
    answer.put_int8(kSchemeSha256);
    return answer.ok();
  }
  return start_sha1(user, request, answer);
}

bool AmpServer::start_sha256(const SecureBuffer& user, VType::Source& request,
                             VType::Sink& answer) {
  using amp2::Int;
  const Amp2Group& g = amp2_group();
  auto s = std::make_unique<Session>();
  s->sha256 = true;
  s->user = user;
  if (!s->A2.read(request) || !in_subgroup(s->A2, g)) return false;

  HashInput h;
  Int x;
  // resolve sets s->salt, which the scrambler and the answer below use, so it has to run first.
  const bool known = resolve<Int>(user, AmpAccount::Secret::stored_sha256, h, *s, x);
  const Int v = amp2::verifier(x);
  const Int u = amp2::scrambler(h, user, s->salt, s->A2);
  const Int b = private_exponent(g.subprime);
  s->B2 = amp2::server_public(s->A2, u, v, b);
  s->K2 = amp2::server_secret(s->A2, b);
  if (!(s->K2 > Int::from_int(1))) return false;

  answer.put_int8(kSchemeSha256);
  s->B2.write(answer);
  answer.put_int32(s->salt);
  if (!answer.ok()) return false;
  if (known) {
    // The key first: the order in which call arguments are evaluated is unspecified.
    std::string key = session_key('2', s->B2);
    keep(std::move(key), std::move(s));
  }
  return true;
}

bool AmpServer::start_sha1(const SecureBuffer& user, VType::Source& request, VType::Sink& answer) {
  using amp1::Int;
  const AmpSha1Group& g = amp_group();
  auto s = std::make_unique<Session>();
  s->sha256 = false;
  s->user = user;
  if (!s->A1.read(request) || !in_subgroup(s->A1, g)) return false;

  HashInput h;
  Int x;
  const bool known = resolve<Int>(user, AmpAccount::Secret::stored_sha1, h, *s, x);
  s->v1 = amp1::verifier(x);
  const Int e = amp1::scrambler_e(h, user, s->A1);
  const Int b = private_exponent(g.subprime);
  s->B1 = amp1::server_public(s->A1, e, s->v1, b);
  // d hashes B1 and K1 needs d, which fixes the order of these three steps.
  const Int d = amp1::scrambler_d(h, user, s->A1, s->B1);
  s->K1 = amp1::server_secret(s->A1, d, b);
  if (!(s->K1 > Int::from_int(1))) return false;

  answer.put_int8(kSchemeSha1);
  s->B1.write(answer);
  answer.put_int32(s->salt);
  if (!answer.ok()) return false;
  if (known) {
    std::string key = session_key('1', s->B1);
    keep(std::move(key), std::move(s));
  }
  return true;
}

bool AmpServer::answer_proof(VType::Source& request, VType::Sink& answer, SecureBuffer* user) {
  // The proof does not say which variant it belongs to: its numbers are read at both
  // widths and the session found decides.
  std::vector<uint8_t> bytes(request.available());
  if (!bytes.empty() && !request.get_bytes(static_cast<uint32_t>(bytes.size()), bytes.data()))
    return false;
  // Removes the session as it hands it over, so each start allows one proof: a wrong one uses it
  // up and the client has to start again. The key leaves order_ too, keeping list and table in
  // step.
  auto take = [this](const std::string& key) {
    VThread::ScopedLock hold(lock_);
    std::unique_ptr<Session> s;
    auto it = sessions_.find(key);
    if (it != sessions_.end()) {
      s = std::move(it->second);
      sessions_.erase(it);
      std::erase(order_, key);
    }
    return s;
  };
  auto source_over = [&bytes]() {
    return std::make_unique<VType::MemorySource>(std::make_unique<VType::ExternalMemoryBuffer>(
        static_cast<uint32_t>(bytes.size()), bytes.data(), static_cast<uint32_t>(bytes.size()),
        false));
  };
  HashInput h;
  {
    auto src = source_over();
    amp2::Int B;
    amp2::Int m1;
    // Too few bytes for two numbers of this width, or no SHA-256 session under B, is no error yet:
    // the same bytes are read again below at the SHA-1 width. Once a session is found here, the
    // outcome is final.
    if (B.read(*src) && m1.read(*src)) {
      if (std::unique_ptr<Session> s = take(session_key('2', B))) {
        const amp2::Int expected =
            amp2::proof(h, kTagClientProof, s->user, s->salt, s->A2, s->B2, s->K2);
        if (!equal_in_constant_time(m1, expected)) return false;
        // Only the tag differs from the client's proof, so that proof sent back would not pass as
        // the server's.
        amp2::proof(h, kTagServerProof, s->user, s->salt, s->A2, s->B2, s->K2).write(answer);
        write_grant(answer, amp2::session_key(h, s->user, s->salt, s->A2, s->B2, s->K2), s->grant);
        if (user != nullptr) *user = s->user;
        return answer.ok();
      }
    }
  }
  auto src = source_over();
  amp1::Int B;
  amp1::Int m1;
  if (!B.read(*src) || !m1.read(*src)) return false;
  std::unique_ptr<Session> s = take(session_key('1', B));
  if (!s) return false;
  if (!equal_in_constant_time(m1, amp1::client_proof(h, s->user, s->A1, s->B1, s->K1)))
    return false;
  amp1::server_proof(h, s->user, s->A1, s->B1, s->K1, s->v1).write(answer);
  write_grant(answer, key_from_digest(amp1::key_digest(h, s->user, s->A1, s->B1, s->K1, s->v1)),
              s->grant);
  // Reached only after the proof has matched; a refused proof leaves the caller's buffer as it
  // was.
  if (user != nullptr) *user = s->user;
  return answer.ok();
}

}  // namespace VAuth
