/*
 * Checks the client's handshake from whole exchanges down to single numbers. The HandshakeTest
 * cases run run_handshake against an in-process AmpServer through a ServerLink, which records the
 * requests and can damage or drop the answers. The VectorTest cases compare the arithmetic, and
 * then complete messages, with values from a file, using a predictable random source and a link
 * that replays fixed answers. The SHA-1 override, the clock and the random source are
 * process-wide, so a test that replaces one must put it back before it ends.
 */
#include "vornhalt/auth/handshake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "vornhalt/auth/amp_math.h"
#include "vornhalt/auth/cipher_sink.h"
#include "vornhalt/auth/random.h"
#include "vornhalt/auth/server/amp_server.h"
#include "vornhalt/testing/fake_clock.h"
#include "vornhalt/testing/handshake_testing.h"
#include "vornhalt/thread/time.h"

namespace VAuth {
namespace {

using testing::Bytes;
using ::testing::ElementsAre;
using testing::LineCapture;
using testing::ServerLink;

// The length comes from strlen, so the terminating zero is not part of the buffer and a text with
// a zero inside would be cut there.
SecureBuffer text(const char* s) {
  SecureBuffer b;
  b.assign(s, static_cast<uint32_t>(std::strlen(s)));
  return b;
}

// Takes the length from the buffer, so zero bytes survive and binary keys can be compared as
// strings.
std::string str(const SecureBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

Credentials login(const char* user, const char* password) {
  Credentials c;
  c.user = text(user);
  c.password = text(password);
  return c;
}

// Writes 16 bytes into each key without a resize, relying on the size AuthGrant gives them. The
// read key is A0 to AF and the update key B0 to BF, so swapped keys would show up.
AuthGrant grant_of(int32_t kind, int32_t permission) {
  AuthGrant g;
  g.cipher_kind = kind;
  g.permission = permission;
  for (uint32_t i = 0; i < 16; ++i) {
    g.read_key.data()[i] = static_cast<uint8_t>(0xA0 + i);
    g.update_key.data()[i] = static_cast<uint8_t>(0xB0 + i);
  }
  return g;
}

// A service with one user "alice", password "secret", salt 77.
struct Service {
  // The lookup captures `this` and reads the account fields at the time of each handshake, so a
  // test can change `kind` or `secret` between two runs. For the same reason a Service must stay
  // where it was built: the lookup in a copy would still read the first object.
  explicit Service(AmpSchemes schemes, AuthGrant grant = grant_of(1, 2))
      : server(schemes,
               [this](const SecureBuffer& user, AmpAccount& account) {
                 if (str(user) != "alice") return false;
                 account.user = user;
                 account.kind = kind;
                 account.secret = secret;
                 account.salt = 77;
                 account.grant = granted;
                 return true;
               }),
        link(server),
        granted(std::move(grant)) {}
  // Must be declared before `link`, which is constructed from it.
  AmpServer server;
  ServerLink link;
  AuthGrant granted;
  AmpAccount::Secret kind = AmpAccount::Secret::password;
  SecureBuffer secret = text("secret");
};

struct Outcome {
  bool ok;
  bool mismatch;
  bool abort;
};

// Both flags start as false because run_handshake only sets them. `grant` is passed through
// untouched, so a test can fill it beforehand to see what a handshake leaves in it.
Outcome handshake(Service& service, Credentials& c, bool stored, bool amp2, AuthGrant& grant) {
  bool mismatch = false;
  bool abort = false;
  bool ok = run_handshake(c, stored, amp2, service.link, grant, mismatch, abort);
  return {ok, mismatch, abort};
}

// Each test starts with the SHA-1 variant allowed, whatever the configuration says. TearDown also
// runs after a failed ASSERT, so a test may set the override to 1 and leave the cleanup to it.
class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override { TEST_set_amp_sha1_disabled(0); }
  void TearDown() override { TEST_set_amp_sha1_disabled(-1); }
};

TEST_F(HandshakeTest, EachVariantGrantsAndLeavesAStoredFormThatWorksAgain) {
  struct Case {
    const char* name;
    AmpSchemes schemes;
    bool amp2_announced;
    uint32_t stored_size;
    const char* passed_line;
    Bytes first_request_start;
  };
  // 0x5B is the '[' that opens the user name. The third case begins like a SHA-256 start because
  // the client learns only from the answer that the service lacks that variant.
  const Case cases[] = {
      {"sha256",
       AmpSchemes::both,
       true,
       32,
       "auth: AMP2 authentication passed, decrypting rest of buffer",
       {0x00, 0x03, 0x5B}},
      {"sha1 when sha256 is not announced",
       AmpSchemes::both,
       false,
       20,
       "auth: AMP+ authentication passed, decrypting rest of buffer",
       {0x00, 0x5B}},
      {"sha1 after the service says it lacks sha256",
       AmpSchemes::sha1_only,
       true,
       20,
       "auth: AMP+ authentication passed, decrypting rest of buffer",
       {0x00, 0x03, 0x5B}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineCapture lines({"auth"});
    Service service(c.schemes);
    Credentials creds = login("alice", "secret");
    AuthGrant grant;
    Outcome r = handshake(service, creds, false, c.amp2_announced, grant);
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(r.mismatch);
    EXPECT_EQ(grant.cipher_kind, 1);
    EXPECT_EQ(grant.permission, 2);
    EXPECT_EQ(str(grant.read_key), str(service.granted.read_key));
    EXPECT_EQ(str(grant.update_key), str(service.granted.update_key));
    EXPECT_TRUE(lines.contains(c.passed_line));
    // The third case sends two starts; the first one shows which variant was tried first.
    const Bytes& first = service.link.starts.front();
    EXPECT_EQ(Bytes(first.begin(), first.begin() + c.first_request_start.size()),
              c.first_request_start);
    // Operation 1 with the clear key selector: 1 * 4 + 0 = 4.
    EXPECT_EQ(service.link.proofs.back().front(), 0x04);

    ASSERT_EQ(creds.password.size(), c.stored_size);
    // The last four of the 20 bytes are zero.
    if (c.stored_size == 20) {
      EXPECT_EQ(str(creds.password).substr(16), std::string(4, '\0'));
    }
    // The password buffer now holds the stored form, hence `stored` is true. In the third case the
    // 20-byte form does no harm to the SHA-256 attempt, which ends at the scheme byte before the
    // password is used.
    AuthGrant again;
    EXPECT_TRUE(handshake(service, creds, true, c.amp2_announced, again).ok);
    EXPECT_EQ(again.permission, 2);
    EXPECT_EQ(creds.password.size(), c.stored_size);
  }
}

TEST_F(HandshakeTest, ServiceStoringTheStoredFormAcceptsIt) {
  Service service(AmpSchemes::both);
  Credentials creds = login("alice", "secret");
  AuthGrant grant;
  ASSERT_TRUE(handshake(service, creds, false, true, grant).ok);
  // The service now keeps the 32 bytes the first handshake left with the client instead of the
  // password. A client with the clear password still matches because the salt is 77 both times, so
  // it derives the same number.
  service.kind = AmpAccount::Secret::stored_sha256;
  service.secret = creds.password;
  Credentials fresh = login("alice", "secret");
  EXPECT_TRUE(handshake(service, fresh, false, true, grant).ok);
}

TEST_F(HandshakeTest, WrongPasswordMismatchesInBothVariants) {
  LineCapture lines({"auth"});
  Service service(AmpSchemes::both);
  Credentials creds = login("alice", "wrong");
  AuthGrant grant;
  Outcome r = handshake(service, creds, false, true, grant);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.mismatch);
  EXPECT_FALSE(r.abort);
  // One start for each variant: a mismatch in the first does not set `abort`, so the second is
  // tried with the same password.
  EXPECT_EQ(service.link.starts.size(), 2u);
  EXPECT_THAT(
      lines.lines,
      ElementsAre("auth: AMP2 authentication failed, response does not match expected token",
                  "auth: AMP+ authentication failed, response does not match expected token"));
  EXPECT_EQ(str(creds.password), "wrong");  // nothing stored on failure
}

// `mismatch` is set only after a proof was sent and its reply compared, so the service must have
// answered the start for a name its lookup rejects. The client cannot tell this from a wrong
// password.
TEST_F(HandshakeTest, UnknownUserLooksLikeAWrongPassword) {
  Service service(AmpSchemes::both);
  Credentials creds = login("mallory", "secret");
  AuthGrant grant;
  Outcome r = handshake(service, creds, false, true, grant);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.mismatch);
}

TEST_F(HandshakeTest, StoredFormOfOneVariantFailsTheOther) {
  Service both(AmpSchemes::both);
  Credentials creds = login("alice", "secret");
  AuthGrant grant;
  ASSERT_TRUE(handshake(both, creds, false, true, grant).ok);  // 32-byte form
  // The SHA-1 variant takes the 32-byte form as if it were its own and gets another number from
  // it, so the failure appears as a mismatch and not as an error about the size.
  Service sha1_only(AmpSchemes::sha1_only);
  Outcome r = handshake(sha1_only, creds, true, true, grant);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.mismatch);
}

TEST_F(HandshakeTest, ServiceWithoutAuthenticationGrantsUpdateInClear) {
  Service service(AmpSchemes::none);
  Credentials creds = login("alice", "secret");
  AuthGrant grant;
  EXPECT_TRUE(handshake(service, creds, false, true, grant).ok);
  EXPECT_EQ(grant.cipher_kind, 0);
  EXPECT_EQ(grant.permission, 2);
  // Scheme 0 ends the exchange at the start answer, so no proof request follows.
  EXPECT_TRUE(service.link.proofs.empty());
  EXPECT_TRUE(creds.password.clean());
  // The six letters of "secret" became six zero bytes: wiping keeps the length.
  EXPECT_EQ(str(creds.password), std::string(6, '\0'));
}

TEST_F(HandshakeTest, DisabledSha1AgainstASha1OnlyServiceAbortsAfterFiveSeconds) {
  TEST_set_amp_sha1_disabled(1);
  // The pause is measured on this clock through VThread::now.
  VThread::FakeClock clock;
  VThread::TEST_set_clock_source(&clock);
  LineCapture lines({"auth", "warning"});
  Service service(AmpSchemes::sha1_only);
  Credentials creds = login("alice", "secret");
  AuthGrant grant;
  const VThread::Time before = VThread::now();
  Outcome r = handshake(service, creds, false, true, grant);
  const VThread::Time waited = VThread::now() - before;
  // The clock is a local object, so it is taken out before the checks and before it goes out of
  // scope.
  VThread::TEST_set_clock_source(nullptr);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.abort);
  // `abort` stops run_handshake before the SHA-1 start.
  EXPECT_EQ(service.link.starts.size(), 1u);
  EXPECT_GE(waited, VThread::from_seconds(5.0));
  EXPECT_LT(waited, VThread::from_seconds(5.5));
  EXPECT_THAT(lines.lines,
              ElementsAre("auth: AMP server detected: abandon AMP2 attempt",
                          "warning: Server only supports AMP(SHA1) authentication, but this is "
                          "disabled"));
}

TEST_F(HandshakeTest, DisabledSha1NeverSendsTheSha1Start) {
  TEST_set_amp_sha1_disabled(1);
  Service service(AmpSchemes::both);
  Credentials creds = login("alice", "wrong");
  AuthGrant grant;
  Outcome mismatched = handshake(service, creds, false, true, grant);
  EXPECT_FALSE(mismatched.ok);
  EXPECT_TRUE(mismatched.mismatch);
  // Another password could still succeed with the SHA-256 variant, so a mismatch alone must not
  // stop the caller from trying more.
  EXPECT_FALSE(mismatched.abort);
  EXPECT_EQ(service.link.starts.size(), 1u);
  // Without the SHA-256 variant there is nothing to try, whatever the credentials.
  Outcome nothing = handshake(service, creds, false, false, grant);
  EXPECT_FALSE(nothing.ok);
  EXPECT_TRUE(nothing.abort);
  // The count is still that of the first handshake: the second one sent nothing.
  EXPECT_EQ(service.link.starts.size(), 1u);
}

TEST_F(HandshakeTest, BadStartAnswersFailWithoutAProof) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* warning;
  };
  // As a signed byte 0xFB is 251 - 256 = -5. Dropping the last 4 bytes removes exactly the 32-bit
  // salt, which leaves a complete B before it.
  const Case cases[] = {
      {"unknown scheme", [](Bytes& a) { a.at(0) = 7; }, "warning: Unknown authentication scheme 7"},
      {"negative scheme", [](Bytes& a) { a.at(0) = 0xFB; },
       "warning: Unknown authentication scheme -5"},
      {"empty answer", [](Bytes& a) { a.clear(); }, nullptr},
      {"B is one", [](Bytes& a) { a = {3, '[', 0, 63, 0, 0, 0, 1, ']', 0, 0, 0, 1}; }, nullptr},
      {"B is zero", [](Bytes& a) { a = {3, '[', 0, 64, ']', 0, 0, 0, 1}; }, nullptr},
      {"B cut short", [](Bytes& a) { a.resize(40); }, nullptr},
      {"salt missing", [](Bytes& a) { a.resize(a.size() - 4); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineCapture lines({"warning"});
    // Speaking only SHA-256 keeps the fallback from succeeding and hiding the damage. The fallback
    // logs a warning of its own about scheme 3, so the check below looks for a line among several.
    Service service(AmpSchemes::sha256_only);  // the sha1 start then gets scheme 3
    // Only the first start's answer (the fallback start gets scheme 3 alone).
    service.link.damage_start = [&c](Bytes& a) {
      if (a.size() > 1) c.damage(a);
    };
    Credentials creds = login("alice", "secret");
    AuthGrant grant;
    Outcome r = handshake(service, creds, false, true, grant);
    EXPECT_FALSE(r.ok);
    // No proof was compared, so a malformed answer must not be reported as a wrong password.
    EXPECT_FALSE(r.mismatch);
    EXPECT_TRUE(service.link.proofs.empty());
    if (c.warning != nullptr) {
      EXPECT_TRUE(lines.contains(c.warning));
    }
  }
}

TEST_F(HandshakeTest, NoAnswerFails) {
  Service service(AmpSchemes::both);
  // Applies to both starts. A missing answer does not set `abort`, so the client goes on to the
  // second variant.
  service.link.drop_start = true;
  Credentials creds = login("alice", "secret");
  AuthGrant grant;
  Outcome r = handshake(service, creds, false, true, grant);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.mismatch);
  EXPECT_EQ(service.link.starts.size(), 2u);  // the sha1 variant is tried too
}

TEST_F(HandshakeTest, DamagedServerProofIsAMismatchAndTheGrantStaysUnread) {
  Service service(AmpSchemes::sha256_only);
  // M2 comes first in the answer, so the bit flipped at byte 10 falls within it and the comparison
  // fails.
  service.link.damage_proof = [](Bytes& a) {
    a.at(a.size() / 2) ^= 1;
    a.at(10) ^= 1;
  };
  Credentials creds = login("alice", "secret");
  AuthGrant grant;
  Outcome r = handshake(service, creds, false, true, grant);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.mismatch);
  // The grant keeps its default permission because take_grant is reached only after M2 matched;
  // the password stays in clear for the same reason.
  EXPECT_EQ(grant.permission, 0);
  EXPECT_EQ(str(creds.password), "secret");
}

TEST_F(HandshakeTest, GrantWithAShortAesKeyIsRefused) {
  struct Case {
    int32_t kind;
    uint32_t read_size;
    uint32_t update_size;
    bool accepted;
  };
  // Kind 1 needs 16 bytes in both keys, kind 2 in the update key only and kind 0 in neither. So
  // {2, 0, 16} passes without a read key, while {2, 16, 15} fails by a single byte.
  const Case cases[] = {
      {1, 16, 16, true}, {1, 8, 16, false},  {1, 16, 0, false},
      {2, 0, 16, true},  {2, 16, 15, false}, {0, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.kind << " " << c.read_size << " " << c.update_size);
    AuthGrant offered = grant_of(c.kind, 2);
    offered.read_key.resize(c.read_size);
    offered.update_key.resize(c.update_size);
    LineCapture lines({"auth"});
    Service service(AmpSchemes::both, std::move(offered));
    Credentials creds = login("alice", "secret");
    AuthGrant grant;
    Outcome r = handshake(service, creds, false, true, grant);
    EXPECT_EQ(r.ok, c.accepted);
    EXPECT_EQ(r.abort, !c.accepted);
    // A refusal sets `abort`, so there is no second start even though the service also speaks
    // SHA-1.
    EXPECT_EQ(service.link.starts.size(), 1u);
    EXPECT_EQ(
        lines.contains("auth: Grant refused: it asks for AES with a key of fewer than 16 bytes"),
        !c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(grant.permission, 0);
    }
  }
}

TEST_F(HandshakeTest, GrantCutShortKeepsNothingOfAnEarlierGrant) {
  Service service(AmpSchemes::sha256_only, grant_of(0, 2));
  // Without its last block the grant holds the kind, the permission and the read key.
  service.link.damage_proof = [](Bytes& a) { a.resize(a.size() - 16); };
  Credentials creds = login("alice", "secret");
  // Filled with kind 1 and two keys beforehand, so that anything carried over from it would be
  // visible.
  AuthGrant grant = grant_of(1, 2);
  Outcome r = handshake(service, creds, false, true, grant);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(grant.cipher_kind, 0);
  EXPECT_EQ(grant.permission, 2);
  EXPECT_EQ(grant.read_key.size(), 16u) << "read before the cut";
  EXPECT_EQ(grant.update_key.size(), 0u) << "not read, and not the earlier grant's key";
}

// A service that does not know the password but sends a B whose powers it can predict
// (0 for P, 1 or P - 1 for P - 1) would know K, so it could forge its proof and hand out
// keys of its own choosing.
class ForgingLink : public HandshakeLink {
 public:
  using Int = amp2::Int;
  ForgingLink(Int B, Int K) : B_(B), K_(K) {}
  // Reads the request in its wire order, header, marker, U and A, and keeps U and A because the
  // forged proof and the session key are hashed over them.
  std::unique_ptr<VType::Source> start(VType::MemoryBuffer& request) override {
    VType::MemorySource in(&request, false);
    int8_t header = 0;
    int8_t marker = 0;
    in.get_int8(header);
    in.get_int8(marker);
    user_.get(in);
    A_.read(in);
    VType::DynamicMemoryBuffer out(512);
    {
      VType::MemorySink s(&out, false);
      s.put_int8(3);
      B_.write(s);
      s.put_int32(kSalt);
    }
    return testing::source_of(testing::bytes_of(out));
  }
  // Ignores the client's proof, since a forger cannot check it, and builds a valid M2 and an
  // encrypted grant from the K it was given.
  std::unique_ptr<VType::Source> finish(VType::MemoryBuffer&) override {
    ++proofs;
    HashInput h;
    VType::DynamicMemoryBuffer out(1024);
    {
      VType::MemorySink s(&out, false);
      amp2::proof(h, kTagServerProof, user_, kSalt, A_, B_, K_).write(s);
      const SecureBuffer key = amp2::session_key(h, user_, kSalt, A_, B_, K_);
      CipherSink encrypting(s, make_encrypter(kCipherAES, key));
      grant_of(1, 2).put(encrypting);
      encrypting.finish();
    }
    return testing::source_of(testing::bytes_of(out));
  }
  // Counts the proof requests that reached this link.
  int proofs = 0;

 private:
  static constexpr int32_t kSalt = 5;
  const Int B_;
  const Int K_;
  SecureBuffer user_;
  Int A_;
};

TEST_F(HandshakeTest, PublicValueOutsideTheSubgroupIsRefusedBeforeAnyProof) {
  using amp2::Int;
  const Int P = amp2_group().prime;
  struct Case {
    const char* name;
    Int B;
    Int K;  // what the forger expects the client to agree on
  };
  TEST_set_amp_sha1_disabled(1);  // the forger speaks only this variant
  // P is 0 modulo P, so each of its powers is 0, the value of Int(). P - 1 is -1 modulo P, whose
  // powers alternate between 1 and P - 1. Both are above 1, so the lower bound on B lets them
  // through and only the subgroup test can refuse them.
  const Case cases[] = {
      {"B = P", P, Int()},
      // Of order 2: K is 1 or P - 1, a coin toss for the forger (it bets on 1).
      {"B = P - 1", P - Int::from_int(1), Int::from_int(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several runs, so that a coin toss the forger could win shows up.
    for (int run = 0; run < 8; ++run) {
      ForgingLink link(c.B, c.K);
      Credentials creds = login("alice", "secret");
      AuthGrant grant;
      bool mismatch = false;
      bool abort = false;
      EXPECT_FALSE(run_handshake(creds, false, true, link, grant, mismatch, abort));
      // This catches a missing subgroup test even in a run where the forger bets on the wrong K,
      // since the client would already have sent its proof.
      EXPECT_EQ(link.proofs, 0);
      EXPECT_EQ(grant.permission, 0);
      EXPECT_EQ(str(creds.password), "secret");
    }
  }
}

// The arithmetic against values computed independently (scripts/amp_vectors.py).
class VectorTest : public ::testing::Test {
 protected:
  // The file holds pairs of a name and a value separated by white space, so a value cannot contain
  // spaces. A name starting with '#' makes the rest of its line a comment.
  void SetUp() override {
    std::ifstream in(std::string(VT_SOURCE_DIR) + "/auth/testdata/amp_vectors.txt");
    std::string name;
    std::string value;
    while (in >> name) {
      if (name[0] == '#') {
        std::getline(in, value);
        continue;
      }
      in >> value;
      values[name] = value;
    }
    // A file that cannot be opened leaves the map empty. The fatal failure here keeps the test
    // body from running on empty values.
    ASSERT_FALSE(values.empty());
  }
  template <class Int>
  Int number(const std::string& name) {
    // Checked before the lookup below, because operator[] would silently add an empty value for a
    // misspelled name.
    EXPECT_EQ(values.count(name), 1u) << name;
    return Int::from_string(values[name]);
  }
  // Writes two lower-case digits per byte, high half first, so 0xA5 gives "a5". The result is
  // compared as text, so the file must use the same spelling.
  std::string hex(const SecureBuffer& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint32_t i = 0; i < b.size(); ++i) {
      s += digits[b.data()[i] >> 4];
      s += digits[b.data()[i] & 15];
    }
    return s;
  }
  std::map<std::string, std::string> values;
  Credentials creds = login("alice", "correct horse battery");
  // The top bit is set, so the salt is negative (-1698898192) and a mistake in handling its sign
  // would change the hashes.
  const int32_t salt = static_cast<int32_t>(0x9ABCDEF0u);
};

TEST_F(VectorTest, Sha256VariantMatches) {
  using amp2::Int;
  HashInput h;
  const Int a = number<Int>("amp2.a");
  const Int b = number<Int>("amp2.b");
  SecureBuffer stored;
  const Int x = amp2::password_number(h, creds, salt, &stored);
  EXPECT_EQ(hex(stored), values["amp2.stored"]);
  // Handshakes with `stored` set depend on this: the stored form must lead to the same number as
  // the password itself.
  EXPECT_EQ(amp2::stored_password_number(stored), x);
  const Int A = amp2::verifier(a);  // G^a
  EXPECT_EQ(A, number<Int>("amp2.A"));
  const Int u = amp2::scrambler(h, creds.user, salt, A);
  EXPECT_EQ(u, number<Int>("amp2.u"));
  // The service's side needs only the verifier of x, not x itself.
  const Int B = amp2::server_public(A, u, amp2::verifier(x), b);
  EXPECT_EQ(B, number<Int>("amp2.B"));
  const Int K = amp2::client_secret(a, u, x, B);
  EXPECT_EQ(K, number<Int>("amp2.K"));
  // Both sides must arrive at the same K, the client from a and x, the service from A and b.
  EXPECT_EQ(amp2::server_secret(A, b), K);
  EXPECT_EQ(amp2::proof(h, kTagClientProof, creds.user, salt, A, B, K), number<Int>("amp2.M1"));
  EXPECT_EQ(amp2::proof(h, kTagServerProof, creds.user, salt, A, B, K), number<Int>("amp2.M2"));
  EXPECT_EQ(hex(amp2::session_key(h, creds.user, salt, A, B, K)), values["amp2.key"]);
}

TEST_F(VectorTest, Sha1VariantMatches) {
  using amp1::Int;
  HashInput h;
  const Int a = number<Int>("amp1.a");
  const Int b = number<Int>("amp1.b");
  SecureBuffer stored;
  const Int x = amp1::password_number(h, creds, salt, &stored);
  EXPECT_EQ(hex(stored), values["amp1.stored"]);
  EXPECT_EQ(amp1::stored_password_number(stored), x);
  const Int A = amp1::verifier(a);
  EXPECT_EQ(A, number<Int>("amp1.A"));
  // e comes from A alone and goes into B, while d needs B as well. That fixes the order: e, then
  // B, then d, then K.
  const Int e = amp1::scrambler_e(h, creds.user, A);
  EXPECT_EQ(e, number<Int>("amp1.e"));
  const Int v = amp1::verifier(x);
  const Int B = amp1::server_public(A, e, v, b);
  EXPECT_EQ(B, number<Int>("amp1.B"));
  const Int d = amp1::scrambler_d(h, creds.user, A, B);
  EXPECT_EQ(d, number<Int>("amp1.d"));
  const Int K = amp1::client_secret(a, e, d, x, B);
  EXPECT_EQ(K, number<Int>("amp1.K"));
  EXPECT_EQ(amp1::server_secret(A, d, b), K);
  EXPECT_EQ(amp1::client_proof(h, creds.user, A, B, K), number<Int>("amp1.M1"));
  EXPECT_EQ(amp1::server_proof(h, creds.user, A, B, K, v), number<Int>("amp1.M2"));
  EXPECT_EQ(hex(key_from_digest(amp1::key_digest(h, creds.user, A, B, K, v))), values["amp1.key"]);
}

// The client's random numbers for the whole-message vectors: the byte stream
// (7k + 3) mod 256, k = 0, 1, ...
std::atomic<uint32_t> stream_position{0};
// Yields 3, 10, 17 and so on up to 255 at k = 36, then 6. The position carries over from call to
// call, so the bytes do not depend on how the client splits its requests.
bool stream_fill(void* dest, std::size_t length) {
  auto* out = static_cast<uint8_t*>(dest);
  for (std::size_t i = 0; i < length; ++i)
    out[i] = static_cast<uint8_t>((7 * stream_position++ + 3) % 256);
  return true;
}

// Turns each pair of digits into a byte, so "0a5b" gives 10 and 91. An odd last digit is dropped
// and an empty text gives no bytes.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Answers with the vector file's messages; the grant is encrypted under its key.
class ScriptedLink : public HandshakeLink {
 public:
  ScriptedLink(Bytes answer, Bytes m2, Bytes key, AuthGrant grant)
      : answer_(std::move(answer)), m2_(std::move(m2)), grant_(std::move(grant)) {
    key_.assign(key.data(), static_cast<uint32_t>(key.size()));
  }
  // The reply is fixed whatever the request says, so the exchange works out only if the client
  // draws the same a as the vector file.
  std::unique_ptr<VType::Source> start(VType::MemoryBuffer& request) override {
    starts.push_back(testing::bytes_of(request));
    return testing::source_of(answer_);
  }
  // Sends the M2 from the file in clear, followed by the grant encrypted under the file's key. The
  // client can read the grant only if it derived that same key.
  std::unique_ptr<VType::Source> finish(VType::MemoryBuffer& request) override {
    proofs.push_back(testing::bytes_of(request));
    VType::DynamicMemoryBuffer out(256);
    {
      VType::MemorySink s(&out, false);
      s.put_bytes(static_cast<uint32_t>(m2_.size()), m2_.data());
      CipherSink encrypting(s, make_encrypter(kCipherAES, key_));
      grant_.put(encrypting);
      encrypting.finish();
    }
    return testing::source_of(testing::bytes_of(out));
  }
  std::vector<Bytes> starts;
  std::vector<Bytes> proofs;

 private:
  Bytes answer_;
  Bytes m2_;
  SecureBuffer key_;
  AuthGrant grant_;
};

TEST_F(VectorTest, WholeMessagesOfBothVariants) {
  struct Case {
    const char* prefix;
    bool amp2;
    const char* stored;
  };
  const Case cases[] = {{"amp2.msg", true, "amp2.stored"}, {"amp1.msg", false, "amp1.stored"}};
  // VectorTest does not set the override itself, so this test allows the SHA-1 variant here and
  // restores the setting at its end.
  TEST_set_amp_sha1_disabled(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string p = c.prefix;
    ScriptedLink link(from_hex(values[p + ".answer"]), from_hex(values[p + ".m2"]),
                      from_hex(values[p + ".key"]), grant_of(1, 2));
    // Both cases draw their secret from the beginning of the stream; without the reset the second
    // would start where the first stopped.
    stream_position = 0;
    TEST_set_random_source(&stream_fill);
    // A copy, because a successful handshake replaces the password with the stored form and the
    // next case needs it in clear.
    Credentials client = creds;
    AuthGrant grant;
    bool mismatch = false;
    bool abort = false;
    const bool ok = run_handshake(client, false, c.amp2, link, grant, mismatch, abort);
    // Put back before the ASSERT lines, which leave the function when they fail.
    TEST_set_random_source(nullptr);
    EXPECT_TRUE(ok);
    ASSERT_EQ(link.starts.size(), 1u);
    ASSERT_EQ(link.proofs.size(), 1u);
    EXPECT_EQ(link.starts[0], from_hex(values[p + ".start"]));
    EXPECT_EQ(link.proofs[0], from_hex(values[p + ".proof"]));
    EXPECT_EQ(grant.cipher_kind, 1);
    // Equal keys show that the client's session key matches the file's, since the grant was
    // encrypted under the latter.
    EXPECT_EQ(str(grant.update_key), str(grant_of(1, 2).update_key));
    EXPECT_EQ(hex(client.password), values[c.stored]);
  }
  TEST_set_amp_sha1_disabled(-1);
}

TEST(AmpServerTest, RefusesAPublicValueOutsideTheSubgroup) {
  // A = G^-1 would make K = 1 for anyone; A = P - 1 has order 2; 0 and 1 are degenerate.
  const Amp2Group& g = amp2_group();
  const amp2::Int inverse = amp2::Int::mod_inverse(g.generator, g.prime);
  const amp2::Int bad[] = {amp2::Int::from_int(0), amp2::Int::from_int(1),
                           g.prime - amp2::Int::from_int(1), g.prime};
  AmpServer server(AmpSchemes::both, nullptr);
  for (const amp2::Int& A : bad) {
    VType::DynamicMemoryBuffer req(512);
    VType::MemorySink s(&req, false);
    // The request starts at the marker: answer_start is given what follows the header byte.
    s.put_int8(3);
    text("alice").put(s);
    A.write(s);
    VType::MemorySource in(&req, false);
    VType::DynamicMemoryBuffer out(64);
    VType::MemorySink answer(&out, false);
    EXPECT_FALSE(server.answer_start(in, answer));
    // A refusal must write nothing, not even a scheme byte.
    EXPECT_EQ(out.length(), 0u);
  }
  // G^-1 is in the subgroup, so the secret check catches it.
  VType::DynamicMemoryBuffer req(512);
  VType::MemorySink s(&req, false);
  s.put_int8(3);
  text("alice").put(s);
  inverse.write(s);
  VType::MemorySource in(&req, false);
  VType::DynamicMemoryBuffer out(64);
  VType::MemorySink answer(&out, false);
  EXPECT_FALSE(server.answer_start(in, answer));
}

}  // namespace
}  // namespace VAuth
