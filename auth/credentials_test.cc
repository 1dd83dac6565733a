#include "vornhalt/auth/credentials.h"

#include <gtest/gtest.h>

#include "vornhalt/testing/handshake_testing.h"

namespace VAuth {
namespace {

using testing::Bytes;

// The layouts written out byte by byte: a buffer is "[", its 32-bit length, the bytes,
// "]"; the pair brackets both buffers; the grant is two single bytes and two buffers.
TEST(CredentialsTest, PairLayout) {
  Credentials c;
  c.user.assign("bob", 3);
  c.password.assign("xy", 2);
  VType::DynamicMemoryBuffer out(64);
  {
    VType::MemorySink sink(&out, false);
    ASSERT_TRUE(c.put(sink));
  }
  const Bytes pair{'[', '[', 0, 0, 0, 3, 'b', 'o', 'b', ']', '[', 0, 0, 0, 2, 'x', 'y', ']', ']'};
  EXPECT_EQ(testing::bytes_of(out), pair);
  Credentials back;
  std::unique_ptr<VType::Source> in = testing::source_of(pair);
  ASSERT_TRUE(back.get(*in));
  EXPECT_EQ(back.user.size(), 3u);
  EXPECT_EQ(back.password.size(), 2u);
}

TEST(CredentialsTest, GrantLayoutAndShortGrants) {
  Bytes grant{2, 1, '[', 0, 0, 0, 16};
  for (int i = 0; i < 16; ++i) grant.push_back(static_cast<uint8_t>(0xA0 + i));
  grant.insert(grant.end(), {']', '[', 0, 0, 0, 16});
  for (int i = 0; i < 16; ++i) grant.push_back(static_cast<uint8_t>(0xB0 + i));
  grant.push_back(']');

  AuthGrant g;
  std::unique_ptr<VType::Source> in = testing::source_of(grant);
  ASSERT_TRUE(g.get(*in));
  EXPECT_EQ(g.cipher_kind, 2);
  EXPECT_EQ(g.permission, 1);
  ASSERT_EQ(g.read_key.size(), 16u);
  EXPECT_EQ(g.read_key.data()[15], 0xAF);
  ASSERT_EQ(g.update_key.size(), 16u);
  EXPECT_EQ(g.update_key.data()[0], 0xB0);
  VType::DynamicMemoryBuffer out(64);
  {
    VType::MemorySink sink(&out, false);
    ASSERT_TRUE(g.put(sink));
  }
  EXPECT_EQ(testing::bytes_of(out), grant);

  // A cut grant keeps what it read; a length above 1024 is a protocol error.
  struct Case {
    const char* name;
    Bytes bytes;
    int32_t kind;
    int32_t permission;
  };
  const Case cases[] = {
      {"kind only", {1}, 1, 0},
      {"cut in the read key", {1, 2, '[', 0, 0, 0, 16, 1, 2}, 1, 2},
      {"read key too long", {1, 2, '[', 0, 0, 4, 1}, 1, 2},
      {"negative kind", {0xFF, 2}, -1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthGrant cut;
    cut.read_key.resize(0);
    std::unique_ptr<VType::Source> src = testing::source_of(c.bytes);
    EXPECT_FALSE(cut.get(*src));
    EXPECT_EQ(cut.cipher_kind, c.kind);
    EXPECT_EQ(cut.permission, c.permission);
  }
}

}  // namespace
}  // namespace VAuth
