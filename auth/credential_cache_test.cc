#include "vornhalt/auth/credential_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vornhalt/port/env.h"
#include "vornhalt/port/file.h"
#include "vornhalt/port/identity.h"
#include "vornhalt/testing/fake_clock.h"
#include "vornhalt/testing/handshake_testing.h"
#include "vornhalt/testing/subprocess.h"
#include "vornhalt/testing/temp_dir.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"

namespace VAuth {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::LineCapture;

// Built from pointer and length, so a zero byte inside a stored form does not cut the text short.
std::string str(const SecureBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

SecureBuffer text(std::string_view s) {
  SecureBuffer b;
  b.assign(s.data(), static_cast<uint32_t>(s.size()));
  return b;
}

// The bytes of a credentials file.
std::string pair_bytes(std::string_view user, std::string_view password) {
  // The pair is written by Credentials::put itself, so expected bytes follow the real file format
  // instead of a second description of it.
  Credentials c;
  c.user = text(user);
  c.password = text(password);
  VType::DynamicMemoryBuffer b(64);
  VType::MemorySink s(&b, false);
  c.put(s);
  return std::string(reinterpret_cast<const char*>(b.data()), b.length());
}

// The defaults form a usable answer, so the prompt can appear. Tests spoil one part at a time:
// answers false, requirement 0 or an empty group list, each of which takes a different way through
// state 6.
struct FakeGroups : GroupQuery {
  bool query_groups(int8_t& r, std::vector<std::string>& out) override {
    ++queries;
    r = requirement;
    out = groups;
    return answers;
  }
  bool answers = true;
  int8_t requirement = 1;
  std::vector<std::string> groups{"Readers", "Writers"};
  int queries = 0;
};

// Not interactive unless a test says so, which sends state 6 to the shared file. ask fills the
// answer even when ok is false, so a cancelled prompt still carries a login and password.
struct FakeUi : LoginUi {
  bool interactive() override { return is_interactive; }
  bool ask(const LoginForm& f, LoginAnswer& a) override {
    forms.push_back(f);
    a.login = text(login);
    a.password = text(password);
    a.remember = remember;
    return ok;
  }
  void show_error(std::string_view title, std::string_view t) override {
    errors.push_back(std::string(title) + "|" + std::string(t));
  }
  bool is_interactive = false;
  bool ok = true;
  std::string login = "bob";
  std::string password = "typed-password";
  bool remember = false;
  std::vector<LoginForm> forms;
  std::vector<std::string> errors;
};

// The inputs arrive in the wrong case and without braces on the SID, so the conversions of
// read_identity show: "Alice" becomes "alice", "corp" becomes "CORP", "{0a1b-cd}" becomes
// "{0A1B-CD}", and the SID gains its braces.
WindowsIdentity corp_alice() {
  IdentityLookups l;
  l.user_name = [] { return std::optional<std::string>("Alice"); };
  l.host_name = [] { return std::optional<std::string>("corp"); };
  l.user_sid = [] { return std::optional<std::string>("S-1-22-1-1000"); };
  l.guid = [] { return std::optional<std::string>("{0a1b-cd}"); };
  return read_identity(l);
}

// The caches made from environment() hold closures over this fixture and a plain pointer to its
// ui, so a cache must not outlive the test that creates it.
class CredentialCacheTest : public ::testing::Test {
 protected:
  // The exhausted sources pause; on this clock the pause takes no real time.
  void SetUp() override { VThread::TEST_set_clock_source(&clock); }
  // Unhooks the clock while it still exists: TearDown runs before the fixture's members are
  // destroyed, and a pointer left behind would dangle for later tests.
  void TearDown() override { VThread::TEST_set_clock_source(nullptr); }

  CredentialCache::Environment environment() {
    CredentialCache::Environment e;
    e.user_file = [this] { return user_file; };
    e.shared_file = [this] { return shared_file; };
    e.identity = [this]() -> const WindowsIdentity& { return identity; };
    e.secret = [] { return text("S3CRET!!"); };
    // Differs from the "bob" that the fake prompt types, so the default shown in a form tells
    // whether it came from the account or from the cache.
    e.account_name = [] { return std::optional<std::string>("alice"); };
    e.ui = &ui;
    e.exit_process = [this] { ++exits; };
    return e;
  }

  // Walks the sources as a service that refuses everything would make a client do.
  std::vector<std::string> refused_walk(CredentialCache& cache) {
    // Collects each candidate as user/password, with " (stored)" added when the cache says the
    // password is already in its stored form.
    std::vector<std::string> tried;
    int32_t state = 0;
    Credentials c;
    bool stored = false;
    while (cache.next_credentials(groups, state, c, stored)) {
      tried.push_back(str(c.user) + "/" + str(c.password) + (stored ? " (stored)" : ""));
      // Without this the loop would not end: while the held credentials are valid the cache hands
      // them out again and leaves the state where it is.
      cache.forget_credentials();
    }
    EXPECT_EQ(state, CredentialCache::kExhausted);
    return tried;
  }

  VThread::FakeClock clock;
  // Declared before the two paths because their initialisers use it; members are initialised in
  // order of declaration. Neither file exists until a test or the cache writes it.
  port::TempDir dir{"credential_cache_test_"};
  std::string user_file = dir.path() + "/user.dat";
  std::string shared_file = dir.path() + "/shared.dat";
  WindowsIdentity identity = corp_alice();
  FakeUi ui;
  FakeGroups groups;
  int exits = 0;
};

TEST(IdentityTest, NamesAndPlaceholders) {
  const WindowsIdentity id = corp_alice();
  EXPECT_EQ(id.domain + "\\" + id.user, "CORP\\alice");
  EXPECT_EQ(id.user_sid, "{S-1-22-1-1000}");
  EXPECT_EQ(id.domain_sid, "{UNKNOWN DomainSID}");
  EXPECT_EQ(id.guid, "{0A1B-CD}");

  // Covers three ways for a part to be missing: nullopt for the user, an empty string for the
  // host, and no function set at all for the SID and GUID. Calling an empty std::function throws,
  // so read_identity has to test for one first.
  IdentityLookups failing;
  failing.user_name = [] { return std::optional<std::string>(); };
  failing.host_name = [] { return std::optional<std::string>(""); };
  const WindowsIdentity none = read_identity(failing);
  EXPECT_EQ(none.user, "unknown.user");
  EXPECT_EQ(none.domain, "UNKNOWN.DOMAIN");
  EXPECT_EQ(none.user_sid, "{UNKNOWN UserSID}");
  EXPECT_EQ(none.domain_sid, "{UNKNOWN DomainSID}");
  EXPECT_EQ(none.guid, "{UNKNOWN GUID}");
}

TEST(IdentityTest, SystemIdentityNamesThisProcessAndItsMachine) {
  port::TempDir registry("identity_registry_");
  // Points the current user's registry at the temporary folder, where the key "Identities" is a
  // plain file of "name: value" lines.
  port::set_environment("VREGISTRY_USER", registry.path());
  std::ofstream(registry.path() + "/Identities") << "Default User ID: {abc-123}\n";
  const WindowsIdentity id = read_identity(system_identity_lookups());
  // Cleared as soon as the identity has been read, so the setting does not leak into later tests;
  // id keeps its own strings.
  port::set_environment("VREGISTRY_USER", std::nullopt);
  EXPECT_EQ(id.user_sid, "{S-1-22-1-" + std::to_string(port::current_user_id()) + "}");
  EXPECT_EQ(id.guid, "{ABC-123}");
  // The short host name has no dot. The placeholder "UNKNOWN.DOMAIN" has one, so this also
  // requires that the host name could be read.
  EXPECT_EQ(id.domain.find('.'), std::string::npos);
  // An account may have a number but no name, in which case there is nothing to compare with.
  if (std::optional<std::string> name = port::current_user_name()) {
    std::string lowered = *name;
    // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
    // for non-ASCII letters.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(id.user, lowered);
  }
}

// One name needs no separator, two need just " or ", and three need both kinds.
TEST(LoginPromptTest, NamesTheGroups) {
  EXPECT_EQ(login_prompt({"A"}), "Please login as A:");
  EXPECT_EQ(login_prompt({"A", "B"}), "Please login as A or B:");
  EXPECT_EQ(login_prompt({"A", "B", "C"}), "Please login as A, B or C:");
}

// Neither credentials file exists, so states 0 and 6 announce their source and yield nothing, and
// the walk moves on within the same call. The first call thus runs states 0 and 1, the next four
// run 2 to 5, and the sixth runs 6, 7 and 8, pauses and returns false.
TEST_F(CredentialCacheTest, RefusingServiceWalksEverySourceOnceThenPauses) {
  LineCapture lines({"auth"});
  CredentialCache cache(environment());
  const VThread::Time start = VThread::now();
  const std::vector<std::string> tried = refused_walk(cache);
  // Exact equality is possible because the fake clock does not run with real time; the single
  // sleep accounts for the whole 0.2 seconds.
  EXPECT_EQ(VThread::now() - start, VThread::from_seconds(0.2));
  EXPECT_EQ(clock.sleeps, 1);
  EXPECT_THAT(
      tried,
      ElementsAre("default/S3CRET!!", "CORP\\alice/S3CRET!!", "CORP\\alice/S3CRET!!{S-1-22-1-1000}",
                  "CORP\\alice/S3CRET!!{UNKNOWN DomainSID}", "CORP\\alice/S3CRET!!{0A1B-CD}"));
  // Fixes the order as well as the content: the state line precedes the source's text, and state 7
  // has a state line alone.
  EXPECT_THAT(
      lines.lines,
      ElementsAre(
          "auth: Credential cache state 0", "auth: user credentials",
          "auth: Credential cache state 1", "auth: default credentials",
          "auth: Credential cache state 2",
          "auth: default windows credentials (without SID or GUID)",
          "auth: Credential cache state 3", "auth: default windows credentials (with user SID)",
          "auth: Credential cache state 4", "auth: default windows credentials (with domain SID)",
          "auth: Credential cache state 5", "auth: default windows credentials (with GUID)",
          "auth: Credential cache state 6", "auth: shared credentials",
          "auth: Credential cache state 7", "auth: Credential cache state 8",
          "auth: credentials exhausted"));
}

TEST_F(CredentialCacheTest, StoredFilesComeFirstAndMustBeWhole) {
  struct Case {
    const char* name;
    std::string user_bytes;
    std::string shared_bytes;
    std::vector<std::string> first;
  };
  const std::string form20(20, 'x');
  const std::string form32(32, 'y');
  const std::string whole = pair_bytes("carol", form32);
  const Case cases[] = {
      {"user file, 20 bytes", pair_bytes("carol", form20), "", {"carol/" + form20 + " (stored)"}},
      {"user file, 32 bytes", whole, "", {"carol/" + form32 + " (stored)"}},
      {"user file cut short", whole.substr(0, whole.size() - 3), "", {"default/S3CRET!!"}},
      {"shared file", "", pair_bytes("dave", form20), {"default/S3CRET!!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(user_file.c_str());
    std::remove(shared_file.c_str());
    if (!c.user_bytes.empty()) port::set_file_contents(user_file, c.user_bytes);
    if (!c.shared_bytes.empty()) port::set_file_contents(shared_file, c.shared_bytes);
    CredentialCache cache(environment());
    const std::vector<std::string> tried = refused_walk(cache);
    ASSERT_FALSE(tried.empty());
    EXPECT_EQ(tried.front(), c.first.front());
    if (!c.shared_bytes.empty()) {
      EXPECT_EQ(tried.back(), "dave/" + form20 + " (stored)");
    }
  }
}

TEST_F(CredentialCacheTest, MalformedFileCountsAsLoaded) {
  std::string bytes = pair_bytes("carol", std::string(20, 'x'));
  // Changes a byte but not the length, so no read comes up short: the pair is malformed, yet the
  // file still counts as read.
  bytes[0] = '(';
  port::set_file_contents(user_file, bytes);
  CredentialCache cache(environment());
  int32_t state = 0;
  Credentials c;
  bool stored = false;
  ASSERT_TRUE(cache.next_credentials(groups, state, c, stored));
  EXPECT_TRUE(stored);
  // One step was taken, so the candidate came from the user file and the walk did not fall through
  // to the default account. A later refusal by the service is what moves it on.
  EXPECT_EQ(state, 1);
}

TEST_F(CredentialCacheTest, ValidCredentialsAreOfferedAgainWithoutAdvancing) {
  CredentialCache cache(environment());
  int32_t state = 0;
  Credentials c;
  bool stored = false;
  ASSERT_TRUE(cache.next_credentials(groups, state, c, stored));
  // Plays the part of an authentication that succeeded: the same user, with the password replaced
  // by a 32-byte stored form.
  Credentials worked;
  worked.user = text("default");
  worked.password = text(std::string(32, 'h'));
  cache.remember_credentials(worked);

  // A new authentication starts with its own counter. It stays 0 because the held pair is handed
  // out before any source is consulted.
  int32_t next_run = 0;
  ASSERT_TRUE(cache.next_credentials(groups, next_run, c, stored));
  EXPECT_EQ(next_run, 0);
  EXPECT_TRUE(stored);
  EXPECT_EQ(str(c.password), std::string(32, 'h'));
  EXPECT_FALSE(std::ifstream(user_file).good()) << "saved although nobody asked to remember";
}

TEST_F(CredentialCacheTest, LoginAtTheTerminal) {
  ui.is_interactive = true;
  CredentialCache cache(environment());
  LineCapture lines({"auth"});
  // The counter belongs to the caller, so starting at 6 skips the earlier sources and leaves the
  // cache empty when the prompt opens.
  int32_t state = 6;
  Credentials c;
  // Starts true so that the check below proves the call wrote it: a typed password is not a stored
  // form.
  bool stored = true;
  ASSERT_TRUE(cache.next_credentials(groups, state, c, stored));
  EXPECT_FALSE(stored);
  EXPECT_EQ(str(c.user), "bob");
  EXPECT_EQ(str(c.password), "typed-password");
  ASSERT_EQ(ui.forms.size(), 1u);
  EXPECT_EQ(ui.forms[0].title, "Vornhalt Login");
  EXPECT_EQ(ui.forms[0].prompt, "Please login as Readers or Writers:");
  EXPECT_EQ(ui.forms[0].login, "alice");  // the cache held nothing yet: the account name
  EXPECT_EQ(ui.forms[0].details, "CORP\\alice\r\n{S-1-22-1-1000}");
  EXPECT_TRUE(lines.contains("auth: dialog credentials"));
  EXPECT_FALSE(lines.contains("auth: shared credentials"));

  // Later the default is the name the cache holds.
  cache.forget_credentials();
  // Forgetting ended the validity of the pair but kept its user name, hence "bob" as the next
  // default. Had the pair stayed valid, the call would have returned it without showing a second
  // form.
  state = 6;
  ASSERT_TRUE(cache.next_credentials(groups, state, c, stored));
  EXPECT_EQ(ui.forms[1].login, "bob");
  EXPECT_EQ(exits, 0);
}

// A failed query and a requirement of 0 both pass over the prompt without ending the process.
// Nothing else is offered at state 6 for an interactive user, so the walk runs out and returns
// false.
TEST_F(CredentialCacheTest, LoginNotShownWithoutAUsableGroupAnswer) {
  ui.is_interactive = true;
  for (int variant = 0; variant < 2; ++variant) {
    FakeGroups g;
    if (variant == 0) g.answers = false;
    if (variant == 1) g.requirement = 0;
    CredentialCache cache(environment());
    int32_t state = 6;
    Credentials c;
    bool stored = false;
    EXPECT_FALSE(cache.next_credentials(g, state, c, stored));
    EXPECT_TRUE(ui.forms.empty());
  }
  EXPECT_EQ(exits, 0);
}

TEST_F(CredentialCacheTest, EmptyGroupListAndCancelEndTheProcess) {
  ui.is_interactive = true;
  {
    groups.groups.clear();
    CredentialCache cache(environment());
    int32_t state = 6;
    Credentials c;
    bool stored = false;
    // The result is ignored because a real exit would not have returned; what counts is the error
    // shown and the exit counted.
    cache.next_credentials(groups, state, c, stored);
    EXPECT_EQ(exits, 1);
    EXPECT_THAT(ui.errors, ElementsAre("Security Configuration Error|There are no groups with the "
                                       "required permission.\r\nPlease contact the platform "
                                       "administrator."));
    // Checked before the second block, whose cancelled prompt adds a form to the same ui.
    EXPECT_TRUE(ui.forms.empty());
  }
  {
    groups.groups = {"Admins"};
    ui.ok = false;
    CredentialCache cache(environment());
    int32_t state = 6;
    Credentials c;
    bool stored = false;
    cache.next_credentials(groups, state, c, stored);
    // The counter carries over from the block above: one exit for the empty group list plus one
    // for the cancel.
    EXPECT_EQ(exits, 2);
  }
}

TEST_F(CredentialCacheTest, RememberedLoginLeavesAnOwnerOnlyFileWithTheStoredForm) {
  for (bool remember : {false, true}) {
    SCOPED_TRACE(remember);
    std::remove(user_file.c_str());
    ui.is_interactive = true;
    ui.remember = remember;
    CredentialCache cache(environment());
    int32_t state = 6;
    Credentials c;
    bool stored = false;
    ASSERT_TRUE(cache.next_credentials(groups, state, c, stored));
    // The handshake turned the password into its stored form.
    c.password = text(std::string(32, '\x5a'));
    // The tick was given at the prompt and has been kept in the cache since; this call receives
    // just the credentials, and the kept tick decides whether the file is written.
    cache.remember_credentials(c);
    EXPECT_EQ(cache.remember(), remember);
    port::FileOwnership own;
    int error = 0;
    if (!remember) {
      // Failing to read the ownership is how the missing file shows.
      EXPECT_FALSE(port::file_ownership(user_file, own, error));
      continue;
    }
    ASSERT_TRUE(port::file_ownership(user_file, own, error));
    // The mask drops the file type bits and leaves the permissions, which must be read and write
    // for the owner alone.
    EXPECT_EQ(own.mode & 0777, 0600u);
    EXPECT_EQ(own.uid, port::current_user_id());
    const std::string bytes = port::file_contents(user_file);
    EXPECT_EQ(bytes, pair_bytes("bob", std::string(32, '\x5a')));
    EXPECT_EQ(bytes.find("typed-password"), std::string::npos);
  }
}

TEST_F(CredentialCacheTest, FileThatCannotBeCreatedIsReportedAndTheCacheStillUpdated) {
  LineCapture lines({"warning"});
  // The parent folder does not exist, so creating the file fails. The fixture's closure returns
  // the path as it is and makes no folders, unlike user_credentials_path.
  user_file = dir.path() + "/missing-folder/user.dat";
  ui.is_interactive = true;
  ui.remember = true;
  CredentialCache cache(environment());
  int32_t state = 6;
  Credentials c;
  bool stored = false;
  ASSERT_TRUE(cache.next_credentials(groups, state, c, stored));
  c.password = text(std::string(20, 'q'));
  cache.remember_credentials(c);
  ASSERT_EQ(lines.lines.size(), 1u);
  // Error 2 is ENOENT, for the missing folder. The system's wording in the brackets is matched
  // loosely because it can vary.
  EXPECT_THAT(lines.lines[0],
              ::testing::MatchesRegex("warning: Unable to cache user credentials\\. "
                                      "System error code = 2 \\(.+\\)\\."));
  // The failed write does not undo the update: the pair is held in memory, so a new walk gets it
  // at state 0.
  int32_t next_run = 0;
  ASSERT_TRUE(cache.next_credentials(groups, next_run, c, stored));
  EXPECT_TRUE(stored);
  EXPECT_EQ(str(c.password), std::string(20, 'q'));
}

// A file this user may write but does not own (nor can make owner-only) is left as it
// is: no secret goes into it, and the longer pair already there stays whole.
TEST_F(CredentialCacheTest, AnotherOwnersFileIsNeverWritten) {
  // Switching to another account needs root, so the test is skipped for other users.
  if (port::current_user_id() != 0) GTEST_SKIP() << "needs a second account: run as root";
  // Longer than the new pair in both parts, so emptying the file and overwriting its start would
  // each leave different bytes.
  const std::string old = pair_bytes("previous-owner", std::string(32, 'o'));
  port::set_file_contents(user_file, old);
  // Opens the folder and then the file to other accounts, so the second account really could write
  // there. The refusal must therefore come from the ownership, not from a failed open.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(user_file, std::filesystem::perms(0666));
  Credentials fresh;
  fresh.user = text("al");
  fresh.password = text(std::string(20, 'n'));
  constexpr uint32_t kNobody = 65534;
  // The lambda's 1 or 0 is the result passed back from the other account; an empty optional means
  // there was none, which is checked separately from a refusal.
  const std::optional<int> written = port::run_as_user(
      kNobody, kNobody, [&] { return write_credentials_file(user_file, fresh) ? 1 : 0; });
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, 0);
  EXPECT_EQ(port::file_contents(user_file), old);
}

TEST(CredentialPathsTest, UserFileUnderTheDataFolderWithPrivateFolders) {
  port::TempDir dir("credential_paths_");
  port::set_environment("XDG_DATA_HOME", dir.path() + "/data");
  // Asking for the path also creates the missing folders, which the loop below inspects.
  const std::string path = user_credentials_path();
  port::set_environment("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(path, dir.path() + "/data/Vornhalt 3/default/credentials.dat");
  // The data folder itself was missing too, so it is among the folders made with mode 0700.
  for (const std::string& folder : {dir.path() + "/data", dir.path() + "/data/Vornhalt 3",
                                    dir.path() + "/data/Vornhalt 3/default"}) {
    port::FileOwnership own;
    int error = 0;
    ASSERT_TRUE(port::file_ownership(folder, own, error)) << folder;
    EXPECT_EQ(own.mode & 0777, 0700u) << folder;
  }
  EXPECT_EQ(shared_credentials_path("/srv/dataset"), "/srv/dataset/credentials.dat");
  // An empty dataset setting counts as not set and gives the machine-wide path.
  EXPECT_EQ(shared_credentials_path(""), "/var/lib/Vornhalt 3/default/credentials.dat");
}

}  // namespace
}  // namespace VAuth
