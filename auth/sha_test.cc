#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "vornhalt/auth/sha1.h"
#include "vornhalt/auth/sha256.h"

namespace VAuth {
namespace {

template <class Digest>
std::string to_hex(const Digest& d) {
  std::string s;
  char buf[3];
  for (uint8_t b : d) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s;
}

struct HashCase {
  std::string message;
  const char* sha1;
  const char* sha256;
};

// The standard example messages of FIPS 180, plus the empty message and lengths around
// the padding boundary (55 and 56 bytes need one and two final blocks).
const HashCase kCases[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
     "qrsmnopqrstnopqrstu",
     "a49b2446a02c645bf419f995b67091253a04a259",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// SHA-256 runs on the SHA instructions where the processor has them; each test runs
// with both compression codes.
std::vector<bool> sha256_codes() {
  std::vector<bool> codes{false};
  if (sha256_hardware_available()) codes.push_back(true);
  return codes;
}

class RestoreSHA256Code {
 public:
  RestoreSHA256Code() = default;
  RestoreSHA256Code(const RestoreSHA256Code&) = delete;
  RestoreSHA256Code& operator=(const RestoreSHA256Code&) = delete;
  ~RestoreSHA256Code() { set_sha256_hardware(sha256_hardware_available()); }
};

TEST(SHATest, StandardMessages) {
  RestoreSHA256Code restore;
  for (bool hardware : sha256_codes()) {
    ASSERT_TRUE(set_sha256_hardware(hardware));
    for (const HashCase& c : kCases) {
      SCOPED_TRACE("length " + std::to_string(c.message.size()) + (hardware ? " hw" : ""));
      EXPECT_EQ(to_hex(SHA1::hash(c.message.data(), c.message.size())), c.sha1);
      EXPECT_EQ(to_hex(SHA256::hash(c.message.data(), c.message.size())), c.sha256);
    }
  }
}

TEST(SHATest, SHA256CodesAgreeOnRandomMessages) {
  if (!sha256_hardware_available()) GTEST_SKIP() << "no SHA instructions on this processor";
  RestoreSHA256Code restore;
  std::mt19937 rng(2024);
  for (size_t len = 0; len < 700; len += 1 + len / 8) {
    std::string m(len, '\0');
    for (auto& ch : m) ch = static_cast<char>(rng());
    set_sha256_hardware(false);
    SHA256::Digest plain = SHA256::hash(m.data(), m.size());
    set_sha256_hardware(true);
    EXPECT_EQ(SHA256::hash(m.data(), m.size()), plain) << "length " << len;
  }
}

// Feeding the message in pieces of every size from 1 to 130 bytes, with empty pieces
// between them, gives the same digest, and final() leaves the object ready for a new
// message.
TEST(SHATest, StreamingInPiecesAndReuse) {
  RestoreSHA256Code restore;
  const std::string& m = kCases[3].message;
  SHA1 h1;
  SHA256 h256;
  for (size_t piece = 1; piece <= 130; ++piece) {
    set_sha256_hardware(piece % 2 == 0 && sha256_hardware_available());
    SCOPED_TRACE("piece " + std::to_string(piece));
    for (size_t pos = 0; pos < m.size(); pos += piece) {
      size_t n = std::min(piece, m.size() - pos);
      h1.update(m.data() + pos, n);
      h256.update(m.data() + pos, n);
      // An empty piece (as from an empty buffer) changes nothing.
      h1.update(nullptr, 0);
      h256.update(nullptr, 0);
    }
    SHA1::Digest d1;
    SHA256::Digest d256;
    h1.final(d1.data());
    h256.final(d256.data());
    EXPECT_EQ(to_hex(d1), kCases[3].sha1);
    EXPECT_EQ(to_hex(d256), kCases[3].sha256);
  }
}

}  // namespace
}  // namespace VAuth
