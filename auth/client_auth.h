// ClientAuth: the request client with authentication.
//
// authenticate(level) asks the service what access it requires (the access query,
// access_query.h), then runs the handshake (handshake.h) with one candidate after
// another from the credential cache (credential_cache.h) until the service grants at
// least `level` (1 read, 2 update). The grant it keeps decides how requests travel:
// invoke() writes the header byte (operation * 4 + key selector) and then the payload,
// in clear for key selector 0, or encrypted with the read key (1) or the update key (2)
// through a cipher stream; the response of an encrypted request is decrypted with the
// same key. Cipher kind of each key, from the grant: 0 none/none, 1 AES/AES,
// 2 none/AES, anything else none/none; with kind none the bytes travel unchanged.
//
// Lines on channel "auth": "Service has no authentication", "Authenticating with user
// <name> for read|update|none", "insufficient permission for user", "invoke decrypting
// with read key", "invoke decrypting with update key", and "invoke refused: no read|update
// key granted" for a request under a key above the grant's permission (the grant holds zero
// bytes in its place), which is not sent.
//
// A failed invoke returns no response; the caller then authenticates again.
// Credentials whose handshake mismatched, or that lack the permission, are marked
// invalid in the cache, so the next candidate is tried; a handshake that failed for
// another reason offers the same credentials again.
//
// Thread safety: invoke() may run on several threads at once; the exchanges themselves
// are serialised by the request client. `lock_` guards the grant and the four cached
// cipher objects: a new grant (a successful authentication) replaces the old one and
// drops the cached objects under it, so a cipher object is never built from half a
// grant; streams already running keep their own references and finish with the old
// keys. authenticate() belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vornhalt/auth/cipher.h"
#include "vornhalt/auth/credential_cache.h"
#include "vornhalt/auth/credentials.h"
#include "vornhalt/io/rpc/client.h"
#include "vornhalt/port/thread_annotations.h"
#include "vornhalt/thread/mutex.h"

namespace VIO {
class AddressFinder;
}

namespace VAuth {

class ClientAuth : public VIO::Client, public GroupQuery {
 public:
  ClientAuth(VThread::Time retry_interval, uint32_t no_response_retries,
             VThread::Time request_timeout);
  ClientAuth(VThread::Time retry_interval, uint32_t no_response_retries,
             VThread::Time request_timeout, SocketFactory socket_factory);
  ~ClientAuth() override;

  bool authenticate(int32_t level, VIO::AddressFinder* finder);
  bool authenticate_with(Credentials& credentials, bool stored, int32_t level,
                         VIO::AddressFinder& finder);

  using VIO::Client::invoke;
  std::unique_ptr<VType::Source> invoke(VIO::AddressFinder& finder,
                                        const VType::MemoryBuffer& payload, bool oneway,
                                        int key_selector, int operation);

  Encrypter read_encrypter() EXCLUDES(lock_);
  Encrypter update_encrypter() EXCLUDES(lock_);
  Decrypter read_decrypter() EXCLUDES(lock_);
  Decrypter update_decrypter() EXCLUDES(lock_);

  // The access query again, for the running authentication (the login prompt asks it).
  bool query_groups(int8_t& requirement, std::vector<std::string>& groups) override;

  // The grant's cipher kind and permission (0 until the first authentication).
  int32_t cipher_kind() const EXCLUDES(lock_);
  int32_t permission() const EXCLUDES(lock_);
  bool amp2_supported() const { return amp2_supported_; }

  // The credential cache the client draws on (the process's unless set; tests).
  void set_credential_cache(CredentialCache* cache) { cache_ = cache; }

 private:
  CredentialCache& cache() { return cache_ != nullptr ? *cache_ : CredentialCache::instance(); }
  void replace_grant(AuthGrant& grant) EXCLUDES(lock_);
  // Whether the grant holds the key of selector 1 or 2 (a key of kind none needs none).
  bool holds_key(int key_selector) const EXCLUDES(lock_);
  template <class Handle, class Make>
  Handle cached(Handle ClientAuth::*slot, Make make) EXCLUDES(lock_);

  mutable VThread::Mutex lock_;
  AuthGrant grant_ GUARDED_BY(lock_);
  Encrypter read_encrypter_ GUARDED_BY(lock_);
  Encrypter update_encrypter_ GUARDED_BY(lock_);
  Decrypter read_decrypter_ GUARDED_BY(lock_);
  Decrypter update_decrypter_ GUARDED_BY(lock_);
  VIO::AddressFinder* auth_finder_ = nullptr;
  int32_t auth_level_ = 0;
  bool abort_ = false;
  bool amp2_supported_ = false;
  CredentialCache* cache_ = nullptr;
};

}  // namespace VAuth
