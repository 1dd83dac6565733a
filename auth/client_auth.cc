/*
 * Obtains a grant of keys and permission from a service and uses it to encrypt requests and
 * decrypt their answers. authenticate() asks what the service requires, then runs a handshake with
 * one set of credentials after another until a grant reaches the wanted level. The grant is stored
 * by replace_grant(), and invoke() chooses the key for each request by its selector. Cipher
 * objects are built from the grant on first use and dropped whenever it is replaced; lock_ guards
 * both.
 */
#include "vornhalt/auth/client_auth.h"

#include "vornhalt/auth/access_query.h"
#include "vornhalt/auth/cipher_sink.h"
#include "vornhalt/auth/handshake.h"
#include "vornhalt/auth/response_source.h"
#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/rpc/address_finder.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/util/monitor.h"

namespace VAuth {
namespace {

void auth_line(const char* text) { VUtil::MonitorLine(VUtil::channels::auth()) << text; }

const char* level_name(int32_t level) {
  return level == 1 ? "read" : level == 2 ? "update" : "none";
}

// The handshake's requests through this client: the first by the service's finder,
// the second to the server that answered it.
class ClientLink final : public HandshakeLink {
 public:
  ClientLink(VIO::Client& client, VIO::AddressFinder& finder) : client_(client), finder_(finder) {}
  // The server's address is noted only after an answer has come, because the second step must go
  // to that server and not to whichever one the finder would pick next.
  std::unique_ptr<VType::Source> start(VType::MemoryBuffer& request) override {
    std::unique_ptr<VType::Source> answer = client_.invoke(finder_, request, false);
    if (answer) have_server_ = finder_.find(server_);
    return answer;
  }
  std::unique_ptr<VType::Source> finish(VType::MemoryBuffer& request) override {
    // Without a known server there is nobody to continue with, so the handshake gets a null answer
    // as it does for a failed request.
    if (!have_server_) return nullptr;
    return client_.invoke(server_, request, false);
  }

 private:
  VIO::Client& client_;
  VIO::AddressFinder& finder_;
  VIO::InetAddress server_;
  bool have_server_ = false;
};

}  // namespace

ClientAuth::ClientAuth(VThread::Time retry_interval, uint32_t no_response_retries,
                       VThread::Time request_timeout)
    : VIO::Client(retry_interval, no_response_retries, request_timeout) {}

ClientAuth::ClientAuth(VThread::Time retry_interval, uint32_t no_response_retries,
                       VThread::Time request_timeout, SocketFactory socket_factory)
    : VIO::Client(retry_interval, no_response_retries, request_timeout, std::move(socket_factory)) {
}

// Clears the cipher handles and wipes both keys under the lock. Handles already returned to
// callers are copies and are not emptied by this.
ClientAuth::~ClientAuth() {
  VThread::ScopedLock hold(lock_);
  update_decrypter_ = Decrypter();
  read_decrypter_ = Decrypter();
  update_encrypter_ = Encrypter();
  read_encrypter_ = Encrypter();
  grant_.read_key.wipe();
  grant_.update_key.wipe();
}

// Returns the handle in `slot`, building it from the grant if it is empty. Test, build and copy
// happen under one hold of the lock, and the result is a copy, so a caller's handle stays filled
// when replace_grant() empties the slot. If `make` yields an empty handle, it runs again on the
// next call.
template <class Handle, class Make>
Handle ClientAuth::cached(Handle ClientAuth::*slot, Make make) {
  VThread::ScopedLock hold(lock_);
  Handle& handle = this->*slot;
  if (!handle) handle = make(grant_);
  return handle;
}

// The grant carries a single cipher kind number, from which the kinds of the read key and the
// update key are derived separately; this accessor and the three below differ only in key and
// direction.
Encrypter ClientAuth::read_encrypter() {
  return cached(&ClientAuth::read_encrypter_, [](const AuthGrant& g) {
    return make_encrypter(read_key_kind(g.cipher_kind), g.read_key);
  });
}

Encrypter ClientAuth::update_encrypter() {
  return cached(&ClientAuth::update_encrypter_, [](const AuthGrant& g) {
    return make_encrypter(update_key_kind(g.cipher_kind), g.update_key);
  });
}

Decrypter ClientAuth::read_decrypter() {
  return cached(&ClientAuth::read_decrypter_, [](const AuthGrant& g) {
    return make_decrypter(read_key_kind(g.cipher_kind), g.read_key);
  });
}

Decrypter ClientAuth::update_decrypter() {
  return cached(&ClientAuth::update_decrypter_, [](const AuthGrant& g) {
    return make_decrypter(update_key_kind(g.cipher_kind), g.update_key);
  });
}

int32_t ClientAuth::cipher_kind() const {
  VThread::ScopedLock hold(lock_);
  return grant_.cipher_kind;
}

int32_t ClientAuth::permission() const {
  VThread::ScopedLock hold(lock_);
  return grant_.permission;
}

// Every selector other than 1 is treated as the update key.
bool ClientAuth::holds_key(int key_selector) const {
  VThread::ScopedLock hold(lock_);
  const CipherKind kind =
      key_selector == 1 ? read_key_kind(grant_.cipher_kind) : update_key_kind(grant_.cipher_kind);
  // Kind none needs no key, so it passes at any permission. Otherwise the levels are ordered:
  // permission 1 covers selector 1 only, permission 2 covers both.
  return kind == kCipherNone || grant_.permission >= key_selector;
}

// Moves the grant out of the argument, so a caller must read what it still needs beforehand. The
// grant and all four handles change under one hold of the lock; otherwise cached() could return a
// cipher made from the old keys alongside the new grant.
void ClientAuth::replace_grant(AuthGrant& grant) {
  VThread::ScopedLock hold(lock_);
  grant_ = std::move(grant);
  read_encrypter_ = Encrypter();
  update_encrypter_ = Encrypter();
  read_decrypter_ = Decrypter();
  update_decrypter_ = Decrypter();
}

// A null result means either that the request was refused here or that no response came. Selectors
// other than 1 and 2 send the payload and return the response unencrypted.
std::unique_ptr<VType::Source> ClientAuth::invoke(VIO::AddressFinder& finder,
                                                  const VType::MemoryBuffer& payload, bool oneway,
                                                  int key_selector, int operation) {
  // A grant below the selector's level holds 16 zero bytes in that key's place. A
  // request under them would still be opened with the real key now and then (whenever
  // the garbage ends in valid padding) and served with that key's right, so it is not sent.
  if ((key_selector == 1 || key_selector == 2) && !holds_key(key_selector)) {
    auth_line(key_selector == 1 ? "invoke refused: no read key granted"
                                : "invoke refused: no update key granted");
    return nullptr;
  }
  // The payload length after padding: 15 bytes give 16, 16 give 32. The header byte and the vector
  // come on top, and the buffer grows for them.
  VType::DynamicMemoryBuffer request((payload.length() + 16) / 16 * 16);
  {
    VType::MemorySink sink(&request, false);
    // The header is written to the plain sink, ahead of the cipher stream, so the receiver can
    // read the selector before it needs a key.
    sink.put_int8(request_header(operation, key_selector));
    if (key_selector == 1 || key_selector == 2) {
      CipherSink encrypting(sink, key_selector == 1 ? read_encrypter() : update_encrypter());
      // The CipherSink and its vector belong to this one request, while the encrypter behind it is
      // shared between requests.
      encrypting.put_bytes(payload.length(), payload.data());
      encrypting.finish();
    } else {
      sink.put_bytes(payload.length(), payload.data());
    }
  }
  std::unique_ptr<VType::Source> response = VIO::Client::invoke(finder, request, oneway);
  if (!response) return nullptr;
  if (key_selector == 1) {
    auth_line("invoke decrypting with read key");
    // The response moves into the ResponseSource, which keeps it alive for as long as the caller
    // reads.
    return std::make_unique<ResponseSource>(std::move(response), read_decrypter());
  }
  if (key_selector == 2) {
    auth_line("invoke decrypting with update key");
    return std::make_unique<ResponseSource>(std::move(response), update_decrypter());
  }
  return response;
}

// Works only while authenticate() has set auth_finder_, which it does around the call that asks
// the cache for credentials; at other times it returns false. The outputs are written only after
// the reply has been read successfully.
bool ClientAuth::query_groups(int8_t& requirement, std::vector<std::string>& groups) {
  if (auth_finder_ == nullptr) return false;
  VType::DynamicMemoryBuffer request(16);
  {
    VType::MemorySink sink(&request, false);
    write_access_query(sink, static_cast<int8_t>(auth_level_));
  }
  std::unique_ptr<VType::Source> response = VIO::Client::invoke(*auth_finder_, request, false);
  if (!response) return false;
  AccessReply reply;
  if (!read_access_reply(*response, reply)) return false;
  requirement = reply.requirement;
  groups = std::move(reply.groups);
  amp2_supported_ = reply.amp2_supported();
  return true;
}

// Returns true once a grant of at least `level` is held, or when the service requires no
// authentication.
bool ClientAuth::authenticate(int32_t level, VIO::AddressFinder* finder) {
  Credentials credentials;
  int32_t state = 0;
  abort_ = false;
  auth_level_ = level;
  auth_finder_ = finder;
  if (finder == nullptr) return false;

  AccessReply reply;
  bool complete = false;
  {
    VType::DynamicMemoryBuffer request(16);
    {
      VType::MemorySink sink(&request, false);
      write_access_query(sink, static_cast<int8_t>(level));
    }
    std::unique_ptr<VType::Source> response = VIO::Client::invoke(*finder, request, false);
    auth_finder_ = nullptr;
    // A reply that can be read but is not complete also ends the attempt; query_groups() does not
    // make that distinction.
    if (!response || !read_access_reply(*response, reply, &complete) || !complete) return false;
  }
  amp2_supported_ = reply.amp2_supported();

  if (reply.requirement == 0) {
    auth_line("Service has no authentication");
    // Kind 0 with permission 2 stands in for a handshake result and replaces any earlier grant, so
    // keys from a previous service are not used here.
    AuthGrant open;
    open.cipher_kind = 0;
    open.permission = 2;
    replace_grant(open);
    return true;
  }

  // Ends when the cache has no more credentials, the finder has no server, the handshake asks to
  // abort, or a grant suffices. `state` is declared outside the loop so that it carries over from
  // one round to the next.
  for (;;) {
    bool stored = false;
    auth_finder_ = finder;
    const bool have = cache().next_credentials(*this, state, credentials, stored);
    auth_finder_ = nullptr;
    if (!have) return false;
    VUtil::MonitorLine(VUtil::channels::auth())
        << "Authenticating with user "
        << std::string_view(reinterpret_cast<const char*>(credentials.user.data()),
                            credentials.user.size())
        << " for " << level_name(level);
    VIO::InetAddress server;
    // Only whether a server exists matters here; the address is not used, since ClientLink looks
    // up its own after the first answer.
    if (!finder->find(server)) return false;
    const bool ok = authenticate_with(credentials, stored, level, *finder);
    // Tested before the result, so an abort ends the loop even if the handshake reported success.
    if (abort_) return false;
    if (ok) return true;
  }
}

bool ClientAuth::authenticate_with(Credentials& credentials, bool stored, int32_t level,
                                   VIO::AddressFinder& finder) {
  bool mismatch = false;
  AuthGrant fresh;
  ClientLink link(*this, finder);
  const bool ok =
      run_handshake(credentials, stored, amp2_supported_, link, fresh, mismatch, abort_);
  if (!ok) {
    // Only a mismatch discards the credentials; after any other failure, such as a missing answer,
    // they stay in the cache.
    if (mismatch) cache().forget_credentials();
    return false;
  }
  if (!stored) cache().remember_credentials(credentials);
  // Read before replace_grant() moves the contents of `fresh` away.
  const int32_t granted = fresh.permission;
  // The grant is installed even when it is too low. Asking for level 2 and receiving 1 leaves a
  // usable read key, yet the credentials are forgotten and the caller's loop goes on to the next
  // ones.
  replace_grant(fresh);
  if (granted >= level) return true;
  auth_line("insufficient permission for user");
  cache().forget_credentials();
  return false;
}

}  // namespace VAuth
