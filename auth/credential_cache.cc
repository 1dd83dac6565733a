#include "vornhalt/auth/credential_cache.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "vornhalt/auth/access_control.h"
#include "vornhalt/auth/amp_group.h"
#include "vornhalt/auth/terminal_login.h"
#include "vornhalt/config/parameters.h"
#include "vornhalt/io/file/file.h"
#include "vornhalt/port/file.h"
#include "vornhalt/port/folders.h"
#include "vornhalt/port/identity.h"
#include "vornhalt/port/net_host.h"
#include "vornhalt/port/registry.h"
#include "vornhalt/thread/singleton.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/util/monitor.h"

namespace VAuth {
namespace {

constexpr char kProductFolder[] = "Vornhalt 3";
constexpr char kProfileFolder[] = "default";
constexpr char kFileName[] = "credentials.dat";
constexpr uint32_t kPrivateFolderMode = 0700;
constexpr uint32_t kSharedFolderMode = 0755;
// The registry value is read into a buffer of 256 UTF-16 units, one for the terminator.
constexpr size_t kGuidLimit = 255;

// Both are constant-initialised, so code that runs during static initialisation can use them; the
// objects themselves are made on the first get().
constinit VThread::Singleton<WindowsIdentity> the_identity;
constinit VThread::Singleton<CredentialCache> the_cache;

std::string lower(std::string s) {
  // The cast matters: std::tolower() is undefined for negative values, which a plain char above
  // 127 can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string or_placeholder(const std::function<std::optional<std::string>()>& lookup,
                           const char* placeholder) {
  // A lookup that is not set, gives no value or gives an empty string ends in the placeholder.
  std::optional<std::string> v = lookup ? lookup() : std::nullopt;
  return v && !v->empty() ? *v : std::string(placeholder);
}

void auth_line(std::string_view text) { VUtil::MonitorLine(VUtil::channels::auth()) << text; }

// The credentials file under `base` (making the folders with `mode`), or "" without base.
std::string file_under(const std::optional<std::string>& base, uint32_t mode) {
  if (!base) return "";
  // With base "/home/u" the result is "/home/u/Vornhalt 3/default/credentials.dat".
  const std::string folder = *base + "/" + kProductFolder + "/" + kProfileFolder;
  int error = 0;
  // The outcome is not examined here; a folder that could not be made shows when the file is
  // opened.
  port::make_folders(folder, mode, error);
  return folder + "/" + kFileName;
}

}  // namespace

IdentityLookups system_identity_lookups() {
  IdentityLookups l;
  l.user_name = [] { return port::current_user_name(); };
  l.host_name = []() -> std::optional<std::string> {
    std::optional<std::string> h = port::host_name();
    // Keeps the name up to its first dot: "build7.lab" becomes "build7". Without a dot, find()
    // returns npos, for which erase() would throw; std::min turns it into the length, so nothing
    // is erased.
    if (h) h->erase(std::min(h->find('.'), h->size()));
    return h;
  };
  l.user_sid = []() -> std::optional<std::string> {
    std::unique_ptr<Sid> sid = current_user_sid();
    if (!sid || !sid->valid()) return std::nullopt;
    return sid->text();
  };
  l.guid = []() -> std::optional<std::string> {
    std::string value;
    if (!port::registry_query(port::RegistryHive::current_user, "Identities", "Default User ID",
                              value))
      return std::nullopt;
    if (value.size() > kGuidLimit) value.resize(kGuidLimit);
    return value;
  };
  return l;
}

// Normalises the case of what the lookups return and fills the gaps with placeholders. The
// spelling matters, because set_identity_password() builds the user name from domain and user and
// appends a SID or the GUID to the password; changing a placeholder or a case rule changes the
// credentials offered.
WindowsIdentity read_identity(const IdentityLookups& lookups) {
  WindowsIdentity id;
  id.user = lower(or_placeholder(lookups.user_name, "unknown.user"));
  id.domain = upper(or_placeholder(lookups.host_name, "UNKNOWN.DOMAIN"));
  std::optional<std::string> sid = lookups.user_sid ? lookups.user_sid() : std::nullopt;
  // A SID "s-1-5" becomes "{S-1-5}". The placeholder bypasses upper() and keeps its mixed case.
  id.user_sid = sid && !sid->empty() ? upper("{" + *sid + "}") : "{UNKNOWN UserSID}";
  id.domain_sid = "{UNKNOWN DomainSID}";
  id.guid = upper(or_placeholder(lookups.guid, "{UNKNOWN GUID}"));
  return id;
}

const WindowsIdentity& windows_identity() {
  // The lookups run once per process; later changes to the user or host name are not seen.
  return the_identity.get(
      [] { return std::make_unique<WindowsIdentity>(read_identity(system_identity_lookups())); });
}

std::string login_prompt(const std::vector<std::string>& groups) {
  std::string p = "Please login as ";
  for (size_t i = 0; i < groups.size(); ++i) {
    // The last name is joined with " or ", the others with commas: a, b, c give "Please login as
    // a, b or c:". A single name gets no separator.
    if (i > 0) p += i + 1 == groups.size() ? " or " : ", ";
    p += groups[i];
  }
  return p + ":";
}

std::string user_credentials_path() {
  return file_under(port::user_data_folder(), kPrivateFolderMode);
}

std::string shared_credentials_path(const char* dataset) {
  // A configured dataset is used as it stands: unlike the fallback, no folders are made beneath
  // it.
  if (dataset != nullptr && *dataset != '\0') return std::string(dataset) + "/" + kFileName;
  return file_under(port::system_data_folder(), kSharedFolderMode);
}

bool read_credentials_file(const std::string& path, Credentials& credentials) {
  VIO::File file(path, true, false, true, false);
  if (!file.is_open()) return false;
  VIO::FileSource source(&file, false);
  credentials.get(source);
  // Read errors surface only here, when `credentials` may already have been changed, so callers
  // must go by the result and not by the contents.
  return file.ok();
}

bool write_credentials_file(const std::string& path, const Credentials& credentials) {
  CAccessControlList list;
  list.add_current_user(kCredentialsMask);
  CAccessAttributes attributes(list.build());
  int error = 0;
  // The secret goes only into a file that the creation just made owner-only and empty;
  // one that could not be made so (another owner's, say) is left as it is.
  if (!create_secured_file(path, attributes.attributes(), true, error)) {
    VUtil::MonitorLine(VUtil::channels::warning())
        << "Unable to cache user credentials. System error code = " << static_cast<unsigned>(error)
        << " (" << port::system_error_text(error) << ").";
    return false;
  }
  VIO::File file(path, true, false, false, false);
  if (!file.is_open()) return false;
  {
    VIO::FileSink sink(&file, false);
    credentials.put(sink);
    if (!sink.ok()) return false;
  }
  return file.flush() && file.ok();
}

CredentialCache::Environment CredentialCache::system_environment() {
  // Static because the Environment keeps only a pointer to it.
  static TerminalLoginUi terminal;
  Environment e;
  e.user_file = [] { return user_credentials_path(); };
  e.shared_file = [] {
    return shared_credentials_path(VConfig::params::platform_dataset.get_local());
  };
  // The explicit return type passes on the one shared identity; without it the lambda would return
  // a copy.
  e.identity = []() -> const WindowsIdentity& { return windows_identity(); };
  e.secret = [] { return default_credentials_secret(); };
  e.account_name = [] { return port::current_user_name(); };
  e.ui = &terminal;
  e.exit_process = [] { std::exit(1); };
  return e;
}

CredentialCache::CredentialCache(Environment environment) : env_(std::move(environment)) {}

CredentialCache& CredentialCache::instance() {
  return the_cache.get([] { return std::make_unique<CredentialCache>(system_environment()); });
}

bool CredentialCache::valid() const {
  VThread::ScopedLock hold(lock_);
  return valid_;
}

bool CredentialCache::remember() const {
  VThread::ScopedLock hold(lock_);
  return remember_;
}

bool CredentialCache::next_credentials(GroupQuery& client, int32_t& state, Credentials& credentials,
                                       bool& stored) {
  VThread::ScopedLock hold(lock_);
  // Credentials that are still valid are returned at once, without moving `state`. Otherwise steps
  // run until one yields a candidate: from state 0 with no user file, the first pass only moves to
  // 1, the second sets the default login and moves to 2. If that is rejected and forgotten, the
  // next call resumes at 2.
  while (!valid_) {
    if (state >= kExhausted) return false;
    advance(client, state);
  }
  credentials.user = credentials_.user;
  credentials.password = credentials_.password;
  stored = stored_;
  return true;
}

void CredentialCache::forget_credentials() {
  VThread::ScopedLock hold(lock_);
  // Only the mark is cleared. The bytes stay, and show_login_dialog() may offer the user name
  // again.
  valid_ = false;
}

void CredentialCache::remember_credentials(const Credentials& credentials) {
  VThread::ScopedLock hold(lock_);
  // Set whether or not the save below succeeds: the credentials stay usable in memory, and a later
  // login with them does not try to save again.
  stored_ = true;
  credentials_.user = credentials.user;
  credentials_.password = credentials.password;
  valid_ = true;
  save_user_credentials();
}

void CredentialCache::set_identity_password(const SecureBuffer& secret, std::string_view suffix) {
  const WindowsIdentity& id = env_.identity();
  const std::string user = id.domain + "\\" + id.user;
  credentials_.user.assign(user.data(), static_cast<uint32_t>(user.size()));
  SecureBuffer password(static_cast<uint32_t>(secret.size() + suffix.size()));
  // The size tests keep memcpy() from being called with a null pointer, which is undefined even
  // for zero bytes.
  if (secret.size() > 0) std::memcpy(password.data(), secret.data(), secret.size());
  if (!suffix.empty()) std::memcpy(password.data() + secret.size(), suffix.data(), suffix.size());
  credentials_.password.assign(password.data(), password.size());
  stored_ = false;
  valid_ = true;
}

void CredentialCache::advance(GroupQuery& client, int32_t& state) {
  VUtil::MonitorLine(VUtil::channels::auth()) << "Credential cache state " << state;
  switch (state) {
    case 0:
      auth_line("user credentials");
      if (load_user_credentials()) {
        stored_ = true;
        valid_ = true;
      }
      state = 1;
      return;
    case 1: {
      auth_line("default credentials");
      credentials_.user.assign("default", 7);
      const SecureBuffer secret = env_.secret();
      credentials_.password.assign(secret.data(), secret.size());
      stored_ = false;
      valid_ = true;
      state = 2;
      return;
    }
    case 2:
      auth_line("default windows credentials (without SID or GUID)");
      set_identity_password(env_.secret(), "");
      state = 3;
      return;
    case 3:
      auth_line("default windows credentials (with user SID)");
      set_identity_password(env_.secret(), env_.identity().user_sid);
      state = 4;
      return;
    case 4:
      auth_line("default windows credentials (with domain SID)");
      set_identity_password(env_.secret(), env_.identity().domain_sid);
      state = 5;
      return;
    case 5:
      auth_line("default windows credentials (with GUID)");
      set_identity_password(env_.secret(), env_.identity().guid);
      state = 6;
      return;
    case 6:
      if (env_.ui != nullptr && env_.ui->interactive()) {
        auth_line("dialog credentials");
        if (show_login_dialog(client)) {
          stored_ = false;
          valid_ = true;
        }
      } else {
        auth_line("shared credentials");
        if (load_shared_credentials()) {
          stored_ = true;
          valid_ = true;
        }
      }
      state = 7;
      return;
    case 7:
      state = 8;
      return;
    default:
      auth_line("credentials exhausted");
      VThread::sleep(VThread::from_seconds(0.2));
      state = kExhausted;
      return;
  }
}

bool CredentialCache::load_user_credentials() {
  const std::string path = env_.user_file();
  // An empty path means there is no user data folder.
  return !path.empty() && read_credentials_file(path, credentials_);
}

bool CredentialCache::load_shared_credentials() {
  return read_credentials_file(env_.shared_file(), credentials_);
}

bool CredentialCache::save_user_credentials() {
  // Choosing not to save counts as success.
  if (!remember_) return true;
  return write_credentials_file(env_.user_file(), credentials_);
}

bool CredentialCache::show_login_dialog(GroupQuery& client) {
  int8_t requirement = 0;
  std::vector<std::string> groups;
  // The query works only while authenticate() has its finder set, which it does around
  // next_credentials(). A service that requires nothing needs no login.
  if (!client.query_groups(requirement, groups) || requirement == 0) return false;
  if (groups.empty()) {
    env_.ui->show_error("Security Configuration Error",
                        "There are no groups with the required permission.\r\n"
                        "Please contact the platform administrator.");
    env_.exit_process();
    // Reached only if the Environment's exit_process returns; the step then ends without a
    // candidate.
    return false;
  }
  LoginForm form;
  form.title = "Vornhalt Login";
  form.prompt = login_prompt(groups);
  if (credentials_.user.size() > 0 && credentials_.user.data()[0] != 0) {
    form.login.assign(reinterpret_cast<const char*>(credentials_.user.data()),
                      credentials_.user.size());
  } else if (env_.account_name) {
    form.login = env_.account_name().value_or("");
  }
  const WindowsIdentity& id = env_.identity();
  form.details = id.domain + "\\" + id.user + "\r\n" + id.user_sid;
  LoginAnswer answer;
  if (!env_.ui->ask(form, answer)) {
    env_.exit_process();
    return false;
  }
  credentials_.user.wipe();
  credentials_.password.wipe();
  credentials_.user = answer.login;
  credentials_.password = answer.password;
  // Only noted here: the file is written by remember_credentials(), after the service has accepted
  // the login.
  remember_ = answer.remember;
  return true;
}

}  // namespace VAuth
