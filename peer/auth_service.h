// AuthService: a service's authentication in front of its operations.
//
// As a request handler it answers
//   operation 6  the access query: the requirement (0 without authentication, 3 when
//                the SHA-256 handshake is spoken, else 1), the names of the groups whose
//                permission reaches the asked level, and the flag (3 with SHA-256);
//   operations 0 and 1  the two handshake exchanges (auth/server/amp_server.h), in the
//                variants chosen for the service;
//   anything else  handed to the inner handler (the service's own operations) with the
//                header byte's operation; a request whose key selector is 1 or 2 is
//                decrypted with the read or update key first, and its response
//                encrypted with the same key.
// The grant carries the service's cipher kind, the user's permission and the keys that
// permission reaches: the read key from level 1, the update key from level 2 (a key not
// granted goes as 16 zero bytes). The keys are fresh random ones when the service starts
// (rotate_keys() draws new ones, as a restarted service would). The inner handler learns
// the access a request has shown (RequestContext::permission): the update right when the
// update key opened it (or the service has no authentication), else the read right. With
// grant kind 0 no key opens anything, so no request shows the update right.
//
// Users come from a table file, one entry per line ("#" starts a comment):
//   group <name> <permission>                  permission 1 read, 2 update
//   user <name> <secret> <salt> <group>[,<group>...]
// where <secret> is password:<text> (any text without spaces), default (the platform's
// default-credentials secret, "default_credentials_secret"), sha256:<64 hex digits> or
// sha1:<40 hex digits> (a stored form, which serves only its own variant), and <salt> a
// decimal 32-bit number. A user's permission is the highest of its groups'. Lines that
// do not parse are reported by load() and skipped.
//
// Thread safety: handle() runs on the request server's thread; the settings are fixed
// before serving. rotate_keys() may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vornhalt/auth/cipher.h"
#include "vornhalt/auth/secure_buffer.h"
#include "vornhalt/auth/server/amp_server.h"
#include "vornhalt/peer/request_server.h"
#include "vornhalt/thread/mutex.h"

namespace VPeer {

inline constexpr OptionDef kAuthServicePort{"auth_service_port", "49991",
                                            "port of the authenticating test service"};
inline constexpr OptionDef kAuthUsers{"auth_users", "", "the user table file"};
inline constexpr OptionDef kAuthSchemes{"auth_schemes", "both",
                                        "handshakes spoken: both, amp2, amp or none"};
inline constexpr OptionDef kAuthCipherKind{
    "auth_cipher_kind", "1", "the grant's cipher kind: 0 none, 1 AES, 2 AES for updates"};
inline constexpr OptionDef kAuthAnnounceAmp2{
    "auth_announce_amp2", "", "override the access query's SHA-256 announcement (0 or 1)"};

struct AuthUser {
  std::string name;
  VAuth::AmpAccount::Secret kind = VAuth::AmpAccount::Secret::password;
  bool default_secret = false;
  VAuth::SecureBuffer secret;
  int32_t salt = 0;
  std::vector<std::string> groups;
};

struct UserTable {
  std::map<std::string, int32_t> groups;  // name -> permission
  std::vector<AuthUser> users;
  // Parses the table text; problems (line number and text) go to `errors`.
  static UserTable parse(const std::string& text, std::vector<std::string>* errors);
  // Reads the file; false when it cannot be read.
  static bool load(const std::string& path, UserTable& table, std::vector<std::string>* errors);
  int32_t permission_of(const AuthUser& user) const;
};

class AuthService : public RequestHandler {
 public:
  // `inner` serves the operations that are not authentication (may be null: empty
  // responses).
  AuthService(UserTable users, VAuth::AmpSchemes schemes, int32_t cipher_kind,
              RequestHandler* inner);

  Reply handle(const RequestContext& context, std::span<const uint8_t> request) override;

  // Announce the SHA-256 variant in the access query or not, whatever is spoken.
  void set_announce_amp2(bool announce) { announce_amp2_ = announce ? 1 : 0; }
  void rotate_keys();
  // Copies of the current keys (tests).
  VAuth::SecureBuffer read_key() const;
  VAuth::SecureBuffer update_key() const;

  static bool parse_schemes(const std::string& text, VAuth::AmpSchemes& schemes);

 private:
  bool lookup(const VAuth::SecureBuffer& user, VAuth::AmpAccount& account);
  std::vector<uint8_t> access_reply(std::span<const uint8_t> request) const;
  Reply serve(const RequestContext& context, int operation, int key_selector,
              std::span<const uint8_t> payload);

  const UserTable users_;
  const VAuth::AmpSchemes schemes_;
  const int32_t cipher_kind_;
  RequestHandler* const inner_;
  int announce_amp2_ = -1;
  VAuth::AmpServer server_;
  mutable VThread::Mutex keys_lock_;
  VAuth::SecureBuffer read_key_ GUARDED_BY(keys_lock_);
  VAuth::SecureBuffer update_key_ GUARDED_BY(keys_lock_);
};

}  // namespace VPeer
