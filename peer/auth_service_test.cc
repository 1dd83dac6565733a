// The authenticating client against the peer's authentication, over loopback.
#include "vornhalt/peer/auth_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vornhalt/auth/amp_group.h"
#include "vornhalt/auth/client_auth.h"
#include "vornhalt/auth/credential_cache.h"
#include "vornhalt/auth/handshake.h"
#include "vornhalt/io/rpc/address_finder.h"
#include "vornhalt/port/executable_path.h"
#include "vornhalt/port/file.h"
#include "vornhalt/port/identity.h"
#include "vornhalt/testing/handshake_testing.h"
#include "vornhalt/testing/subprocess.h"
#include "vornhalt/testing/temp_dir.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/util/monitor_registry.h"

namespace VPeer {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using VAuth::testing::LineCapture;
using VThread::from_seconds;

// Copies by length, not up to a zero byte, so a random key with zero bytes inside comes out whole.
std::string str(const VAuth::SecureBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The inverse of hex(): each pair of digits becomes one byte, so "0a" gives a line feed. A lone
// digit at the end is dropped, and a pair that does not start as a number makes std::stoi throw.
std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: as a signed char a byte of 0x80 or more would shift to a negative
  // index into digits. 0xa7 gives digits[10] and digits[7], "a7".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The service's operations: records every clear request and echoes its payload.
class EchoRecorder : public RequestHandler {
 public:
  // Keeps the request with its header byte but answers without it, so the caller gets back just
  // what it sent. The request must hold at least that byte. The lock is needed because this runs
  // on the server thread while the test thread reads the records.
  Reply handle(const RequestContext& context, std::span<const uint8_t> request) override {
    std::lock_guard<std::mutex> hold(mutex);
    clear.emplace_back(request.begin(), request.end());
    permissions.push_back(context.permission);
    return Reply::response({request.begin() + 1, request.end()});
  }
  // -1 stands for "no request came through", which keeps a refused request apart from one that
  // arrived with some right.
  int32_t last_permission() {
    std::lock_guard<std::mutex> hold(mutex);
    return permissions.empty() ? -1 : permissions.back();
  }
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> clear;
  std::vector<int32_t> permissions;
};

// Records every request as it arrived, before the authentication sees it.
class RawRecorder : public RequestHandler {
 public:
  explicit RawRecorder(RequestHandler& next) : next_(next) {}
  // The request is stored before it is passed on, so by the time a client has its response the
  // record is there to read. The inner scope gives up the lock first, and last() and count() need
  // not wait for the handler behind.
  Reply handle(const RequestContext& c, std::span<const uint8_t> request) override {
    {
      std::lock_guard<std::mutex> hold(mutex);
      raw.emplace_back(request.begin(), request.end());
    }
    return next_.handle(c, request);
  }
  // Returns a copy, since a reference could be invalidated when the server thread appends the next
  // request. Empty when nothing has arrived.
  std::vector<uint8_t> last() {
    std::lock_guard<std::mutex> hold(mutex);
    return raw.empty() ? std::vector<uint8_t>{} : raw.back();
  }
  size_t count() {
    std::lock_guard<std::mutex> hold(mutex);
    return raw.size();
  }
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> raw;

 private:
  RequestHandler& next_;
};

// Two accounts on different levels: default can get the read right and no more, so a test that
// asks for level 2 has to get as far as alice.
constexpr char kTable[] =
    "group Readers 1\n"
    "group Writers 2\n"
    "user default default 11 Readers\n"
    "user alice password:Pa55-w0rd-xyzzy 77 Writers\n";

struct ServiceSetup {
  std::string table = kTable;
  VAuth::AmpSchemes schemes = VAuth::AmpSchemes::both;
  int32_t cipher_kind = 1;
  // -1 leaves the announcement to the service; 0 and 1 override it through set_announce_amp2().
  int announce_amp2 = -1;
};

// The authentication with its echo operations on a server thread of its own.
class Served {
 public:
  explicit Served(const ServiceSetup& s = {})
      : service_(UserTable::parse(s.table, nullptr), s.schemes, s.cipher_kind, &echo),
        raw(service_),
        server_(raw, FaultSettings{}, "auth_service_test", RequestServerSettings{}) {
    // Has to come before the thread starts, because the service's settings are fixed once it
    // serves.
    if (s.announce_amp2 >= 0) service_.set_announce_amp2(s.announce_amp2 == 1);
    // Port 0 lets the system choose a free one, which address() then reports, so tests can run
    // side by side. EXPECT and not ASSERT, because a constructor cannot use the form that returns.
    EXPECT_TRUE(server_.bind(0));
    thread_ = std::thread([this] { server_.run(stop_, from_seconds(0.01)); });
  }
  // The thread uses the server, the handlers and stop_, so it must have ended before any member is
  // destroyed. Without the join, destroying a running std::thread would end the process.
  ~Served() {
    stop_.store(true);
    thread_.join();
  }
  AuthService& service() { return service_; }
  VIO::InetAddress address() const { return server_.address(); }
  uint64_t handled() const { return server_.stats().handled; }

  // The order of the members from here on counts: service_ takes the address of echo, raw refers
  // to service_ and server_ to raw. Each is built after the one it points to and destroyed before
  // it.
  EchoRecorder echo;

 private:
  AuthService service_;

 public:
  RawRecorder raw;

 private:
  RequestServer server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class FixedFinder : public VIO::AddressFinder {
 public:
  explicit FixedFinder(VIO::InetAddress a) : address_(a) {}
  // The one fixed address is given on each call, and invalidate() does nothing, so a failed
  // request cannot send the client elsewhere.
  bool find(VIO::InetAddress& out) override {
    out = address_;
    return true;
  }
  void invalidate(bool) override {}

 private:
  VIO::InetAddress address_;
};

// Stands in for the login form. It is not interactive until a test says so; a test that needs
// alice must set is_interactive, since her password is not in the cache at first.
struct FakeUi : VAuth::LoginUi {
  bool interactive() override { return is_interactive; }
  bool ask(const VAuth::LoginForm& form, VAuth::LoginAnswer& answer) override {
    // The prompts are kept so that a test can check both how often the user was asked and with
    // what words.
    prompts.push_back(form.prompt);
    answer.login.assign(login.data(), static_cast<uint32_t>(login.size()));
    answer.password.assign(password.data(), static_cast<uint32_t>(password.size()));
    answer.remember = remember;
    return true;
  }
  void show_error(std::string_view, std::string_view) override {}
  bool is_interactive = false;
  std::string login = "alice";
  std::string password = "Pa55-w0rd-xyzzy";
  bool remember = false;
  std::vector<std::string> prompts;
};

// A credential cache of the test's own: files in a temporary folder, no terminal.
struct Cache {
  Cache() {
    VAuth::CredentialCache::Environment e = VAuth::CredentialCache::system_environment();
    // The file name is read through `this` at each call, not copied here, so a test may point
    // user_file at another cache's file after construction. For the same reason a Cache must stay
    // where it was built.
    e.user_file = [this] { return user_file; };
    e.shared_file = [this] { return dir.path() + "/shared.dat"; };
    e.ui = &ui;
    // Turns what would end the whole test program into a failure of the running test.
    e.exit_process = [] { ADD_FAILURE() << "the login would have ended the process"; };
    cache = std::make_unique<VAuth::CredentialCache>(std::move(e));
  }
  port::TempDir dir{"auth_service_test_"};
  std::string user_file = dir.path() + "/user.dat";
  FakeUi ui;
  // Declared last so that it is destroyed first, while the ui and the folder it was given still
  // exist.
  std::unique_ptr<VAuth::CredentialCache> cache;
};

// Clients made from the same Cache share its credentials but each has its own grant and keys. The
// client gets a plain pointer, so the Cache must outlive it.
std::unique_ptr<VAuth::ClientAuth> client_for(Cache& cache) {
  auto c = std::make_unique<VAuth::ClientAuth>(from_seconds(0.02), 8, from_seconds(30));
  c->set_rate(50e6);
  c->set_credential_cache(cache.cache.get());
  return c;
}

// Invokes with a key selector and returns the decrypted response (ok false on failure).
struct Call {
  bool ok = false;
  std::string bytes;
};

Call call(VAuth::ClientAuth& client, VIO::AddressFinder& finder, const std::string& payload,
          int key_selector, int operation = 5) {
  // One byte more than the payload, so that an empty payload does not ask for a buffer of size
  // zero.
  VType::DynamicMemoryBuffer b(static_cast<uint32_t>(payload.size() + 1));
  {
    VType::MemorySink s(&b, false);
    s.put_bytes(static_cast<uint32_t>(payload.size()), payload.data());
  }
  auto response = client.invoke(finder, b, false, key_selector, operation);
  if (!response) return {};
  std::string out;
  // The length is not known beforehand, so bytes are taken one at a time until the end or the
  // first failure. The state is asked again after the loop: a response that goes bad halfway
  // yields ok false together with the bytes read so far.
  while (response->ok() && !response->at_end()) {
    char c = 0;
    if (!response->get_bytes(1, &c)) break;
    out += c;
  }
  return {response->ok(), out};
}

// A service, a finder for it, a credential cache and a client drawing on it.
struct World {
  // Members are built in the order of their declaration: the finder needs the address of a server
  // already bound, and the client needs the cache. In the other direction the client goes first
  // and the server last.
  explicit World(const ServiceSetup& setup = {})
      : served(setup), finder(served.address()), client(client_for(cache)) {}
  Served served;
  FixedFinder finder;
  Cache cache;
  std::unique_ptr<VAuth::ClientAuth> client;
};

class AuthServiceTest : public ::testing::Test {
 protected:
  // The setting outlives a single test, so each test starts from 0 and TearDown() puts back -1. A
  // test that wants SHA-1 disabled sets 1 in its body, after this has run.
  void SetUp() override { VAuth::TEST_set_amp_sha1_disabled(0); }
  void TearDown() override { VAuth::TEST_set_amp_sha1_disabled(-1); }
};

TEST_F(AuthServiceTest, Sha256HandshakeGrantsAndEncryptsWithTheUpdateKey) {
  LineCapture lines({"auth"});
  Served served;
  FixedFinder finder(served.address());
  Cache cache;
  cache.ui.is_interactive = true;  // alice logs in at state 6
  auto client = client_for(cache);
  // Level 2 makes the walk pass over the default account: its handshake succeeds but grants a
  // reader's permission, so the client goes on until alice is asked for.
  ASSERT_TRUE(client->authenticate(2, &finder));
  EXPECT_TRUE(client->amp2_supported());
  EXPECT_EQ(client->permission(), 2);
  EXPECT_EQ(client->cipher_kind(), 1);
  EXPECT_TRUE(lines.contains("auth: Authenticating with user alice for update"));
  EXPECT_TRUE(lines.contains("auth: AMP2 authentication passed, decrypting rest of buffer"));
  EXPECT_TRUE(lines.contains("auth: insufficient permission for user"));  // the default account
  EXPECT_THAT(cache.ui.prompts, ElementsAre("Please login as Writers:"));

  const std::string payload(100, 'p');
  Call c = call(*client, finder, payload, 2, 5);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.bytes, payload);
  const std::vector<uint8_t> raw = served.raw.last();
  ASSERT_FALSE(raw.empty());
  // The header byte is four times the operation plus the key selector: 5 * 4 + 2 = 22.
  EXPECT_EQ(raw[0], 22);                                 // operation 5, update key
  // 100 bytes fill six blocks and part of a seventh, so padding brings them to 112, and the whole
  // request is 1 + 16 + 112 = 129 bytes.
  EXPECT_EQ(raw.size(), 1u + 16 + 16 * (100 / 16 + 1));  // vector and padded blocks
  EXPECT_TRUE(lines.contains("auth: invoke decrypting with update key"));
}

TEST_F(AuthServiceTest, CipherKindDecidesWhichSelectorsEncrypt) {
  struct Case {
    int32_t kind;
    int selector;
    bool encrypted;
  };
  // Kind 1 encrypts under both keys, kind 2 under the update key alone and kind 0 not at all;
  // selector 0 goes in clear even where the kind would encrypt.
  const Case cases[] = {{1, 1, true},  {1, 2, true},  {2, 1, false}, {2, 2, true},
                        {0, 1, false}, {0, 2, false}, {1, 0, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << k.kind << " selector " << k.selector);
    ServiceSetup setup;
    setup.cipher_kind = k.kind;
    Served served(setup);
    FixedFinder finder(served.address());
    Cache cache;
    cache.ui.is_interactive = k.selector == 2;  // alice logs in for the update key
    auto client = client_for(cache);
    ASSERT_TRUE(client->authenticate(k.selector == 2 ? 2 : 1, &finder));
    // An empty payload shows the difference best. In clear the request is the header byte alone;
    // encrypted it is 1 + 16 + 16 = 33 bytes, because padding adds a full block when there is
    // nothing to fill up.
    Call c = call(*client, finder, "", k.selector, 3);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.bytes, "");
    const std::vector<uint8_t> raw = served.raw.last();
    ASSERT_FALSE(raw.empty());
    // Operation 3 gives 3 * 4 = 12, plus the selector: 12, 13 or 14. The header byte stays
    // readable in encrypted requests too, as the service needs the selector to pick the key.
    EXPECT_EQ(raw[0], 12 + k.selector);
    EXPECT_EQ(raw.size(), k.encrypted ? 33u : 1u);  // header, vector, one block of padding
  }
}

// A reader's grant holds the read key only, so its client does not send update requests
// (under the zero bytes in the update key's place one would open now and then, whenever
// its garbage ends in valid padding); the operations behind learn which right each
// request has shown.
TEST_F(AuthServiceTest, OnlyTheGrantedKeysAndTheRightEachRequestShows) {
  struct Case {
    const char* what;
    VAuth::AmpSchemes schemes;
    int32_t level;  // 1: the default account (a reader), 2: alice (a writer)
    int selector;
    bool echoed;
    int32_t permission;  // seen by the operations when echoed
  };
  const Case cases[] = {
      {"reader, read key", VAuth::AmpSchemes::both, 1, 1, true, kReadPermission},
      {"reader, clear", VAuth::AmpSchemes::both, 1, 0, true, kReadPermission},
      {"reader, update key", VAuth::AmpSchemes::both, 1, 2, false, 0},
      {"writer, update key", VAuth::AmpSchemes::both, 2, 2, true, kUpdatePermission},
      {"writer, read key", VAuth::AmpSchemes::both, 2, 1, true, kReadPermission},
      {"no authentication", VAuth::AmpSchemes::none, 1, 2, true, kUpdatePermission},
  };
  const std::string payload(40, 'u');
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ServiceSetup setup;
    setup.schemes = k.schemes;
    World w(setup);
    w.cache.ui.is_interactive = k.level == 2;
    ASSERT_TRUE(w.client->authenticate(k.level, &w.finder));
    // Taken after the handshake, whose requests pass the recorder too, so any increase could come
    // from the call alone.
    const size_t before = w.served.raw.count();
    const Call c = call(*w.client, w.finder, payload, k.selector);
    if (!k.echoed) {
      EXPECT_FALSE(c.ok);
      EXPECT_EQ(w.served.raw.count(), before) << "refused before sending";
      // The handshake does not count here: the service answers those operations itself and does
      // not hand them to the echo.
      EXPECT_EQ(w.served.echo.last_permission(), -1);
      continue;
    }
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.bytes, payload);
    EXPECT_EQ(w.served.echo.last_permission(), k.permission);
  }
}

TEST_F(AuthServiceTest, Sha1FallbackWhenTheServiceLacksTheSha256Variant) {
  LineCapture lines({"auth"});
  ServiceSetup setup;
  setup.schemes = VAuth::AmpSchemes::sha1_only;
  // The false announcement is what leads the client into the SHA-256 handshake, so that the
  // fallback in the middle of it is exercised. Without it the access query would already point to
  // SHA-1.
  setup.announce_amp2 = 1;  // announces it all the same
  World w(setup);
  // The names are bound in the order in which World declares its members. The reference is needed,
  // as a World cannot be copied.
  auto& [served, finder, cache, client] = w;
  ASSERT_TRUE(client->authenticate(1, &finder));
  EXPECT_TRUE(lines.contains("auth: AMP server detected: abandon AMP2 attempt"));
  EXPECT_TRUE(lines.contains("auth: AMP+ authentication passed, decrypting rest of buffer"));
  EXPECT_EQ(call(*client, finder, "hello", 1).bytes, "hello");
}

TEST_F(AuthServiceTest, DisabledSha1AgainstASha1OnlyServiceFailsAtOnce) {
  VAuth::TEST_set_amp_sha1_disabled(1);
  ServiceSetup setup;
  setup.schemes = VAuth::AmpSchemes::sha1_only;
  World w(setup);
  auto& [served, finder, cache, client] = w;
  EXPECT_FALSE(client->authenticate(1, &finder));
  // The access query alone shows that no common variant is left, so the client must give up
  // without starting a handshake or trying one account after another.
  EXPECT_EQ(served.handled(), 1u) << "only the access query";
}

TEST_F(AuthServiceTest, ServiceWithoutAuthentication) {
  LineCapture lines({"auth"});
  ServiceSetup setup;
  setup.schemes = VAuth::AmpSchemes::none;
  World w(setup);
  auto& [served, finder, cache, client] = w;
  ASSERT_TRUE(client->authenticate(2, &finder));
  EXPECT_TRUE(lines.contains("auth: Service has no authentication"));
  // No walk through the credential sources may begin: where nothing is required, no account should
  // be looked up or shown to the service.
  EXPECT_FALSE(lines.contains("auth: Credential cache state 0"));
  EXPECT_EQ(client->permission(), 2);
  EXPECT_EQ(call(*client, finder, "clear", 1).bytes, "clear");
  // Selector 1 asks for the read key, but without authentication there is none, so the five
  // letters travel as they are: 1 + 5 = 6.
  EXPECT_EQ(served.raw.last().size(), 6u);  // header and the plain payload
}

TEST_F(AuthServiceTest, RefusingServiceWalksEverySourceAndFails) {
  LineCapture lines({"auth"});
  ServiceSetup setup;
  // A group but no users, so the service refuses each account that the client offers.
  setup.table = "group Readers 1\n";
  setup.schemes = VAuth::AmpSchemes::sha256_only;
  World w(setup);
  auto& [served, finder, cache, client] = w;
  const VThread::Time start = VThread::now();
  EXPECT_FALSE(client->authenticate(1, &finder));
  // Refusals must cost time: the whole walk may not finish in less than 0.2 seconds.
  EXPECT_GE(VThread::now() - start, from_seconds(0.2));
  std::vector<std::string> walk;
  // Keeps the lines about sources and attempts and leaves out those of the handshakes, so that the
  // exact order below depends on the walk alone.
  for (const std::string& l : lines.lines)
    if (l.find("Credential cache state") != std::string::npos ||
        l.find("Authenticating with user") != std::string::npos ||
        l.find("credentials") != std::string::npos)
      walk.push_back(l);
  const VAuth::WindowsIdentity& id = VAuth::windows_identity();
  // Built from the identity of the running process, because the name differs between machines.
  // States 2 to 5 log the same name and differ in the line before it.
  const std::string windows_user =
      "auth: Authenticating with user " + id.domain + "\\" + id.user + " for read";
  // States 0 and 6 name a source but no attempt follows, since the fresh folder holds neither a
  // user file nor a shared one and the ui is not interactive.
  EXPECT_THAT(walk, ElementsAre("auth: Credential cache state 0", "auth: user credentials",
                                "auth: Credential cache state 1", "auth: default credentials",
                                "auth: Authenticating with user default for read",
                                "auth: Credential cache state 2",
                                "auth: default windows credentials (without SID or GUID)",
                                windows_user, "auth: Credential cache state 3",
                                "auth: default windows credentials (with user SID)", windows_user,
                                "auth: Credential cache state 4",
                                "auth: default windows credentials (with domain SID)", windows_user,
                                "auth: Credential cache state 5",
                                "auth: default windows credentials (with GUID)", windows_user,
                                "auth: Credential cache state 6", "auth: shared credentials",
                                "auth: Credential cache state 7", "auth: Credential cache state 8",
                                "auth: credentials exhausted"));
}

TEST_F(AuthServiceTest, StoredCredentialsComeFirstNextTime) {
  World w;
  auto& [served, finder, cache, client] = w;
  ASSERT_TRUE(client->authenticate(1, &finder));
  // Capturing starts after the first login, so that its walk does not show up in the lines checked
  // for the second client.
  LineCapture lines({"auth"});
  auto second = client_for(cache);
  ASSERT_TRUE(second->authenticate(1, &finder));
  EXPECT_FALSE(lines.contains("auth: Credential cache state 0"));
  EXPECT_THAT(lines.lines, Contains("auth: Authenticating with user default for read"));
  EXPECT_EQ(call(*second, finder, "again", 1).bytes, "again");
}

TEST_F(AuthServiceTest, StoredFormOfOneVariantFailsTheOtherAndIsDropped) {
  Cache cache;
  {
    Served sha256;
    FixedFinder finder(sha256.address());
    // The client is gone at the end of this statement; what it learned stays in the cache and is
    // what the second service meets.
    ASSERT_TRUE(client_for(cache)->authenticate(1, &finder));  // 32-byte stored form
  }
  LineCapture lines({"auth"});
  ServiceSetup setup;
  setup.schemes = VAuth::AmpSchemes::sha1_only;
  Served sha1(setup);
  FixedFinder finder(sha1.address());
  auto client = client_for(cache);
  ASSERT_TRUE(client->authenticate(1, &finder));
  EXPECT_THAT(
      lines.lines,
      ElementsAre("auth: Authenticating with user default for read",
                  "auth: AMP+ authentication failed, response does not match expected token",
                  "auth: Credential cache state 0", "auth: user credentials",
                  "auth: Credential cache state 1", "auth: default credentials",
                  "auth: Authenticating with user default for read",
                  "auth: AMP+ authentication passed, decrypting rest of buffer"));
}

TEST_F(AuthServiceTest, RememberedLoginIsSavedAsTheStoredForm) {
  Served served;
  FixedFinder finder(served.address());
  Cache cache;
  cache.ui.is_interactive = true;
  cache.ui.remember = true;
  auto client = client_for(cache);
  ASSERT_TRUE(client->authenticate(2, &finder));
  port::FileOwnership own;
  int error = 0;
  ASSERT_TRUE(port::file_ownership(cache.user_file, own, error));
  // The mask leaves the permission bits: the file may be read and written by its owner and by
  // nobody else.
  EXPECT_EQ(own.mode & 0777, 0600u);
  std::ifstream in(cache.user_file, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  EXPECT_THAT(bytes, HasSubstr("alice"));
  EXPECT_EQ(bytes.find("Pa55-w0rd-xyzzy"), std::string::npos);
  // The 5 is the length of "alice" and the 32 that of the SHA-256 stored form, 51 bytes in all.
  // With the 15 characters of the password in its place the file would have 34.
  EXPECT_EQ(bytes.size(), 1u + (1 + 4 + 5 + 1) + (1 + 4 + 32 + 1) + 1);

  // A new process would find it first.
  Cache next;
  // The ui of this cache is not interactive, so a login as alice can come from the file alone.
  next.user_file = cache.user_file;
  LineCapture lines({"auth"});
  ASSERT_TRUE(client_for(next)->authenticate(2, &finder));
  EXPECT_THAT(lines.lines, Contains("auth: Authenticating with user alice for update"));
  EXPECT_FALSE(lines.contains("auth: Credential cache state 1"));
}

TEST_F(AuthServiceTest, NewKeysNeedANewAuthentication) {
  World w;
  auto& [served, finder, cache, client] = w;
  ASSERT_TRUE(client->authenticate(1, &finder));
  ASSERT_EQ(call(*client, finder, "before", 1).bytes, "before");
  // Holding this copy also makes the pointer comparison below meaningful: the old object stays
  // alive, so a new one cannot be placed at its address.
  const VAuth::Decrypter before = client->read_decrypter();
  served.service().rotate_keys();  // as a restarted service
  // Compares the bytes instead of expecting a failure: data opened with the wrong key ends in
  // valid padding now and then, and such a call may succeed with garbage.
  EXPECT_NE(call(*client, finder, "stale", 1).bytes, "stale");
  ASSERT_TRUE(client->authenticate(1, &finder));
  EXPECT_EQ(call(*client, finder, "after", 1).bytes, "after");
  // The new grant brought new cipher objects; a holder of the old one keeps it.
  EXPECT_NE(client->read_decrypter().get(), before.get());
  // Using the old object shows that it is still alive after the client has replaced its own.
  EXPECT_EQ(before.get()->block_size(), 16);
}

TEST(UserTableTest, ParsesGroupsUsersAndReportsBadLines) {
  std::vector<std::string> errors;
  UserTable t = UserTable::parse(
      "# users\n"
      "group Readers 1\n"
      "group Writers 2   # updates\n"
      "user a password:x 5 Readers,Writers\n"
      "user b sha1:00112233445566778899aabbccddeeff00000000 -7 Readers\n"
      "user c sha256:zz 1 Readers\n"
      "user d password:y\n"
      "frob\n",
      &errors);
  EXPECT_EQ(t.groups.size(), 2u);
  ASSERT_EQ(t.users.size(), 2u);
  // The higher of the two groups counts: Readers gives 1, Writers 2. The ASSERT on the size above
  // keeps the indexing within bounds.
  EXPECT_EQ(t.permission_of(t.users[0]), 2);
  EXPECT_EQ(t.users[1].kind, VAuth::AmpAccount::Secret::stored_sha1);
  EXPECT_EQ(t.users[1].salt, -7);
  EXPECT_EQ(t.permission_of(t.users[1]), 1);
  EXPECT_THAT(errors,
              ElementsAre("6: user c sha256:zz 1 Readers", "7: user d password:y", "8: frob"));
}

// Run as a child with VMONITOR=all (see the next test): a full authentication, then the
// secrets it used are written to the file the parent names.
TEST(AuthSecretsChild, DISABLED_Authenticate) {
  const char* out = std::getenv("VT_SECRETS_FILE");
  // Without the variable, as when disabled tests are run by hand, there is nowhere to write, so
  // the test stops here.
  ASSERT_NE(out, nullptr);
  Served served;
  FixedFinder finder(served.address());
  Cache cache;
  cache.ui.is_interactive = true;
  cache.ui.remember = true;
  auto client = client_for(cache);
  ASSERT_TRUE(client->authenticate(2, &finder));
  // An encrypted call belongs to the run, so that the log also covers what is written when the
  // update key is in use.
  ASSERT_EQ(call(*client, finder, "payload", 2).bytes, "payload");
  std::ifstream stored(cache.user_file, std::ios::binary);
  const std::string file(std::istreambuf_iterator<char>(stored), {});
  std::ofstream secrets(out);
  // In hexadecimal: a key may hold a line feed.
  secrets << hex(cache.ui.password) << "\n"
          << hex(file.substr(file.size() - 1 - 1 - 32, 32)) << "\n"
          << hex(str(served.service().read_key())) << "\n"
          << hex(str(served.service().update_key())) << "\n"
          << VAuth::default_credentials_secret().size() << "\n";
}

TEST(AuthSecretsTest, NoSecretOnAnyChannel) {
  port::TempDir dir("auth_secrets_");
  const std::string secrets_file = dir.path() + "/secrets";
  // Every line goes to standard error; the copies for the monitor group are not needed.
  const std::string config = dir.path() + "/machine.conf";
  // The temporary stream closes the file at the end of this statement, so the child finds it
  // complete.
  std::ofstream(config) << "monitor_no_network: 1\n";
  // The test program starts itself again. The filter alone would not do, as gtest skips DISABLED_
  // tests unless told to run them too.
  auto child = port::Subprocess::start(
      {port::executable_path(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=AuthSecretsChild.DISABLED_Authenticate"},
      {{"VMONITOR", "all"}, {"VT_SECRETS_FILE", secrets_file}, {"VCONFIG", config}});
  ASSERT_TRUE(child);
  const std::optional<int> status = child->wait_exit(30);
  // An empty status does not equal 0, so a child without an exit code fails here as well. The
  // message shows the last 3000 characters; the test of the size keeps the unsigned subtraction
  // from wrapping when the log is shorter.
  EXPECT_EQ(status, 0) << child->stderr_text().substr(
      child->stderr_text().size() > 3000 ? child->stderr_text().size() - 3000 : 0);
  const std::string& log = child->stderr_text();
  // These two lines prove that logging was on. With an empty log the searches below would find
  // nothing and pass without having shown anything.
  EXPECT_THAT(log, HasSubstr("auth: AMP2 authentication passed"));
  EXPECT_THAT(log, HasSubstr("client: "));
  std::ifstream in(secrets_file, std::ios::binary);
  std::string password, stored, read_key, update_key;
  ASSERT_TRUE(std::getline(in, password) && std::getline(in, stored) &&
              std::getline(in, read_key) && std::getline(in, update_key));
  // Goes through pointers because the elements of a braced list are const copies; this way the
  // four strings themselves are decoded.
  for (std::string* s : {&password, &stored, &read_key, &update_key}) *s = unhex(*s);
  for (const std::string& secret : {password, stored, read_key, update_key}) {
    // The password is the shortest with 15 characters. An empty string would be found in any log,
    // and the prefix below needs eight bytes to mean something.
    ASSERT_GE(secret.size(), 15u);
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(log.find(hex(secret)), std::string::npos);
    // The first eight bytes alone would give away a secret that was printed cut short.
    EXPECT_EQ(log.find(secret.substr(0, 8)), std::string::npos);
  }
  // The default account is tried before alice, so its secret has taken part in the child's run as
  // well.
  const std::string default_secret = "vh3#dFlt";
  EXPECT_EQ(log.find(default_secret), std::string::npos);
}

}  // namespace
}  // namespace VPeer
