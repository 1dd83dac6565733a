// The credential cache and the sources it draws credentials from.
//
// When a client authenticates it asks next_credentials for a candidate. The cache hands
// out what it holds while that is valid (so credentials that worked once are tried first
// by every later authentication of the process); otherwise it walks the sources one step
// at a time with the caller's state counter (0 to 8 name the next source, 9 means none
// is left):
//   0 "user credentials"     the user's credentials file (stored form)
//   1 "default credentials"  user "default", the default account's secret
//   2 "default windows credentials (without SID or GUID)"   DOMAIN\user, the secret
//   3 "default windows credentials (with user SID)"         the secret + user_sid
//   4 "default windows credentials (with domain SID)"       the secret + domain_sid
//   5 "default windows credentials (with GUID)"             the secret + guid
//   6 "dialog credentials" with a person at a terminal: the login prompt; otherwise
//     "shared credentials": the machine's shared credentials file (stored form)
//   7 nothing
//   8 "credentials exhausted", then a 0.2-second pause
// Each step first writes "Credential cache state <n>" on channel "auth", then the
// source's text. Credentials that authenticated come back through remember_credentials
// in their stored form (never the password) and are written to the user's file when the
// person ticked "remember" at the login prompt.
//
// The identity (WindowsIdentity) is this process's account: `user` the login name in
// lower case, `domain` the machine's short host name in upper case, `user_sid`
// "{S-1-22-1-<uid>}", `domain_sid` always "{UNKNOWN DomainSID}" (the system has no
// domain identifier), `guid` the value "Default User ID" of the current user's
// registry key "Identities" in upper case. Each falls back to its placeholder
// ("unknown.user", "UNKNOWN.DOMAIN", "{UNKNOWN UserSID}", "{UNKNOWN GUID}") when it
// cannot be read.
//
// Files (the format is the credential pair of credentials.h, nothing else):
//   user    <user data folder>/Vornhalt 3/default/credentials.dat (port/folders.h: the
//           folders are made 0700 when missing); written owner-only (mode 0600)
//   shared  "platform_dataset" (local setting) + "/credentials.dat" when it is set,
//           else /var/lib/Vornhalt 3/default/credentials.dat; only ever read
//
// Thread safety: the cache is one object per process, created on first use. Its state
// is guarded by a lock that a walk holds throughout (the login prompt included), so two
// threads that authenticate at once take turns instead of tearing the credentials.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornhalt/auth/credentials.h"
#include "vornhalt/auth/secure_buffer.h"
#include "vornhalt/port/thread_annotations.h"
#include "vornhalt/thread/mutex.h"

namespace VAuth {

// What the login prompt needs of the client being authenticated: the service's access
// query (requirement byte and the names of the groups that hold the asked permission).
class GroupQuery {
 public:
  virtual ~GroupQuery() = default;
  virtual bool query_groups(int8_t& requirement, std::vector<std::string>& groups) = 0;
};

struct WindowsIdentity {
  std::string user;
  std::string domain;
  std::string user_sid;
  std::string domain_sid;
  std::string guid;
};

// Where the identity's parts come from; an empty result (or nullopt) means "not
// available".
struct IdentityLookups {
  std::function<std::optional<std::string>()> user_name;
  std::function<std::optional<std::string>()> host_name;
  std::function<std::optional<std::string>()> user_sid;  // "S-1-..."
  std::function<std::optional<std::string>()> guid;
};

IdentityLookups system_identity_lookups();
WindowsIdentity read_identity(const IdentityLookups& lookups);
// The process's identity, read once.
const WindowsIdentity& windows_identity();

// The login prompt's contents and answers (see terminal_login.h).
struct LoginForm {
  std::string title;    // "Vornhalt Login"
  std::string prompt;   // "Please login as A, B or C:"
  std::string login;    // the default login
  std::string details;  // DOMAIN\user, "\r\n", user_sid
};

struct LoginAnswer {
  SecureBuffer login;
  SecureBuffer password;
  bool remember = false;
};

class LoginUi {
 public:
  virtual ~LoginUi() = default;
  // Whether a person can be asked.
  virtual bool interactive() = 0;
  // True for OK (answer filled), false for Cancel.
  virtual bool ask(const LoginForm& form, LoginAnswer& answer) = 0;
  virtual void show_error(std::string_view title, std::string_view text) = 0;
};

// "Please login as " + the names separated by ", " with " or " before the last + ":".
std::string login_prompt(const std::vector<std::string>& groups);

// The credential files.
std::string user_credentials_path();
std::string shared_credentials_path(const char* dataset);
// Reads the pair; true when the file opened and no read failed (a malformed pair
// counts as read; its credentials will simply not authenticate).
bool read_credentials_file(const std::string& path, Credentials& credentials);
// Creates the file owner-only (an existing one is emptied first) and writes the pair.
// A file that cannot be created so gives the "Unable to cache user credentials" line on
// "warning" and is not written (false).
bool write_credentials_file(const std::string& path, const Credentials& credentials);

class CredentialCache {
 public:
  static constexpr int32_t kExhausted = 9;

  // What a cache draws on; the process's cache uses the system's.
  struct Environment {
    std::function<std::string()> user_file;
    std::function<std::string()> shared_file;
    std::function<const WindowsIdentity&()> identity;
    std::function<SecureBuffer()> secret;
    std::function<std::optional<std::string>()> account_name;  // the login's default
    LoginUi* ui = nullptr;
    // Ends the process (status 1) after a refused login.
    std::function<void()> exit_process;
  };
  static Environment system_environment();

  explicit CredentialCache(Environment environment);
  CredentialCache(const CredentialCache&) = delete;
  CredentialCache& operator=(const CredentialCache&) = delete;

  // The process's cache.
  static CredentialCache& instance();

  // The next candidate, or false when the sources are exhausted.
  bool next_credentials(GroupQuery& client, int32_t& state, Credentials& credentials, bool& stored)
      EXCLUDES(lock_);
  void forget_credentials() EXCLUDES(lock_);
  // Takes the credentials (holding a stored form) and saves them if asked to.
  void remember_credentials(const Credentials& credentials) EXCLUDES(lock_);

  bool valid() const EXCLUDES(lock_);
  bool remember() const EXCLUDES(lock_);

 private:
  void advance(GroupQuery& client, int32_t& state) REQUIRES(lock_);
  bool load_user_credentials() REQUIRES(lock_);
  bool save_user_credentials() REQUIRES(lock_);
  bool load_shared_credentials() REQUIRES(lock_);
  bool show_login_dialog(GroupQuery& client) REQUIRES(lock_);
  void set_identity_password(const SecureBuffer& secret, std::string_view suffix) REQUIRES(lock_);

  const Environment env_;
  mutable VThread::RecursiveMutex lock_;
  Credentials credentials_ GUARDED_BY(lock_);
  bool stored_ GUARDED_BY(lock_) = false;
  bool valid_ GUARDED_BY(lock_) = false;
  bool remember_ GUARDED_BY(lock_) = false;
};

}  // namespace VAuth
