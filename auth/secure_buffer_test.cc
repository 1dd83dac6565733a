/*
 * Pins down how SecureBuffer behaves: when its clean flag flips, how assign, copy and move treat
 * the bytes, that destruction zeroes the block, and what put() and get() exchange. The release
 * test installs a static observer that copies the freed block into the global vector released. The
 * wire tests read back what put() wrote, then feed get() broken byte sequences.
 */
#include "vornhalt/auth/secure_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VAuth {
namespace {

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(SecureBufferTest, CleanFlagFollowsAccessAndWipe) {
  SecureBuffer b(8);
  EXPECT_EQ(b.size(), 8u);
  EXPECT_TRUE(b.clean());
  uint8_t* p = b.data();
  EXPECT_FALSE(b.clean());
  EXPECT_TRUE(all_zero(p, 8));
  std::memcpy(p, "secret!!", 8);
  b.wipe();
  EXPECT_TRUE(b.clean());
  EXPECT_TRUE(all_zero(b.data(), 8));

  const SecureBuffer& cb = b;
  // The data() call in the check above already cleared the flag, so a second wipe is needed;
  // without it the next check would pass even if the const data() left the flag alone.
  b.wipe();
  (void)cb.data();  // reading hands the bytes out too
  EXPECT_FALSE(b.clean());

  SecureBuffer empty;
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.size(), 0u);
}

TEST(SecureBufferTest, AssignCopyAndMove) {
  SecureBuffer a;
  a.assign("password", 8);
  EXPECT_FALSE(a.clean());
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(0, std::memcmp(a.data(), "password", 8));
  EXPECT_EQ(a.data()[8], 0);  // terminated, so it can pass as a string

  SecureBuffer copy(a);
  a.assign("other", 5);
  EXPECT_EQ(0, std::memcmp(copy.data(), "password", 8));  // independent blocks
  copy = a;
  ASSERT_EQ(copy.size(), 5u);
  EXPECT_EQ(0, std::memcmp(copy.data(), "other", 5));

  std::vector<uint8_t> big(2000, 7);
  a.assign(big.data(), 2000);
  EXPECT_EQ(a.size(), SecureBuffer::kMaxLength);
  a.assign(nullptr, 0);
  EXPECT_EQ(a.size(), 0u);

  // Assigning part of itself keeps the bytes (they are copied before the wipe).
  a.assign("0123456789", 10);
  a.assign(a.data() + 4, 3);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(0, std::memcmp(a.data(), "456", 3));

  SecureBuffer moved(std::move(copy));
  EXPECT_EQ(moved.size(), 5u);
  EXPECT_EQ(copy.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(copy.data(), nullptr);
}

std::vector<uint8_t> released;
void observe(const uint8_t* block, size_t size) { released.assign(block, block + size); }

// The destructor's wipe must survive optimisation although the block is freed right
// after it: the observer sees the block as it is handed back to the allocator.
TEST(SecureBufferTest, DestructionWipesBeforeFreeing) {
  SecureBuffer::TEST_set_release_observer(observe);
  released.clear();
  {
    SecureBuffer b;
    b.assign("top secret key", 14);
  }
  // Detached before the checks, because a failing ASSERT returns at once and would leave the
  // observer installed for later tests.
  SecureBuffer::TEST_set_release_observer(nullptr);
  // 14 text bytes plus the terminator. The size must be checked first: all_zero() of an empty
  // range is true, so an observer that never ran would pass.
  ASSERT_EQ(released.size(), 15u);
  EXPECT_TRUE(all_zero(released.data(), released.size()));
}

TEST(SecureBufferTest, WireForm) {
  VType::DynamicMemoryBuffer mem(0);
  {
    VType::MemorySink sink(&mem, false);
    SecureBuffer b;
    b.assign("key", 3);
    ASSERT_TRUE(b.put(sink));
    ASSERT_TRUE(SecureBuffer().put(sink));
  }
  // A begin byte 0x5B, a four-byte big-endian length, the bytes without their terminator and an
  // end byte 0x5D: 9 bytes for "key", 6 for the empty buffer.
  const std::vector<uint8_t> expected = {0x5B, 0,    0, 0, 3, 'k', 'e', 'y',
                                         0x5D, 0x5B, 0, 0, 0, 0,   0x5D};
  EXPECT_EQ(std::vector<uint8_t>(mem.data(), mem.data() + mem.length()), expected);

  VType::MemorySource source(&mem, false);
  SecureBuffer a, b(4);
  ASSERT_TRUE(a.get(source));
  ASSERT_TRUE(b.get(source));
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(0, std::memcmp(a.data(), "key", 3));
  EXPECT_EQ(b.size(), 0u);
  EXPECT_TRUE(source.at_end());
}

TEST(SecureBufferTest, ReadingRejectsBadInput) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t error;
    bool unchanged;
  };
  // The first three fail on the begin byte or the length, before any content is taken, so the old
  // value must survive. The last two fail later, and the test makes no demand on what the buffer
  // then holds. Error 2 marks malformed input, 1 input that ends early.
  const Case cases[] = {
      {"length above the limit", {0x5B, 0, 0, 0x04, 0x01, 0x5D}, 2, true},
      {"negative length", {0x5B, 0xFF, 0xFF, 0xFF, 0xFF, 0x5D}, 2, true},
      {"missing begin", {0x5D, 0, 0, 0, 0, 0x5D}, 2, true},
      {"missing end", {0x5B, 0, 0, 0, 1, 'x', 0x5B}, 2, false},
      {"truncated bytes", {0x5B, 0, 0, 0, 4, 'x'}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = c.bytes;
    VType::ExternalMemoryBuffer mem(bytes.size(), bytes.data(), bytes.size(), false);
    VType::MemorySource source(&mem, false);
    SecureBuffer b;
    b.assign("keep", 4);
    EXPECT_FALSE(b.get(source));
    EXPECT_EQ(source.error(), c.error);
    if (c.unchanged) {
      ASSERT_EQ(b.size(), 4u);
      EXPECT_EQ(0, std::memcmp(b.data(), "keep", 4));
    }
  }
}

}  // namespace
}  // namespace VAuth
