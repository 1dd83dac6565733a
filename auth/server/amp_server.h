// AmpServer: a service's side of the handshake (the counterpart of handshake.h), for
// the platform peer and for tests.
//
// The service knows its users through a lookup that yields an AmpAccount: the name, the
// secret its verifier comes from (a password, or the stored form one variant leaves on
// a client) with the salt it was made with, and what to grant. A stored form serves
// only its own variant. A user the lookup does not know, or whose secret does not serve
// the variant asked for, gets a well-formed answer from a random verifier, so the
// client sees a mismatch and learns nothing about which names exist.
//
// Which variants the service speaks: both, only one, or none (then every start is
// answered with scheme 0). A SHA-256 start to a service without that variant gets
// scheme 1 and nothing more; a SHA-1 start to a service without it gets scheme 3.
//
// The client's A must lie in the group's prime-order subgroup and differ from 0 and 1,
// and the agreed secret must not be 1; otherwise the start is answered with nothing.
// (A client that sent the inverse of the generator would otherwise agree on K = 1
// without knowing the password.)
//
// Between the two exchanges the server keeps the session under the B it sent, which
// the client repeats in its proof; a proof is accepted once. At most kMaxSessions
// sessions are kept; the oldest goes first. A proof that does not match is answered
// with nothing (the client then reads no server proof and reports a mismatch).
//
// Thread safety: every operation may be called from any thread; the sessions are
// guarded by the object's mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "vornhalt/auth/credentials.h"
#include "vornhalt/auth/secure_buffer.h"
#include "vornhalt/port/thread_annotations.h"
#include "vornhalt/thread/mutex.h"

namespace VType {
class Sink;
class Source;
}  // namespace VType

namespace VAuth {

class HashInput;

struct AmpAccount {
  enum class Secret { password, stored_sha256, stored_sha1 };
  SecureBuffer user;
  Secret kind = Secret::password;
  SecureBuffer secret;
  int32_t salt = 0;
  AuthGrant grant;
};

enum class AmpSchemes { none, sha256_only, sha1_only, both };

class AmpServer {
 public:
  static constexpr size_t kMaxSessions = 256;

  using Lookup = std::function<bool(const SecureBuffer& user, AmpAccount& account)>;

  AmpServer(AmpSchemes schemes, Lookup lookup);
  ~AmpServer();
  AmpServer(const AmpServer&) = delete;
  AmpServer& operator=(const AmpServer&) = delete;

  AmpSchemes schemes() const { return schemes_; }

  // Answers a start request (the bytes after the header byte). False when the request
  // was malformed or refused and nothing was written.
  bool answer_start(VType::Source& request, VType::Sink& answer);
  // Answers a proof request (after the header byte). True when the proof matched and
  // the server's proof and the grant were written; `user` (if not null) then receives
  // the user name.
  bool answer_proof(VType::Source& request, VType::Sink& answer, SecureBuffer* user = nullptr);

  // The salt of a user the lookup does not know (stable, so that it reveals nothing).
  static int32_t unknown_user_salt(const SecureBuffer& user);

 private:
  struct Session;

  void keep(std::string key, std::unique_ptr<Session> session);
  // Looks the user up and sets the session's salt and grant and the password number x
  // for the variant of Int. False (with a random x) when the user is unknown or holds
  // only the other variant's stored form.
  template <class Int>
  bool resolve(const SecureBuffer& user, AmpAccount::Secret own_stored_form, HashInput& h,
               Session& s, Int& x);
  bool start_sha256(const SecureBuffer& user, VType::Source& request, VType::Sink& answer);
  bool start_sha1(const SecureBuffer& user, VType::Source& request, VType::Sink& answer);

  const AmpSchemes schemes_;
  const Lookup lookup_;
  VThread::Mutex lock_;
  std::map<std::string, std::unique_ptr<Session>> sessions_ GUARDED_BY(lock_);
  std::deque<std::string> order_ GUARDED_BY(lock_);  // keys, oldest first
};

}  // namespace VAuth
