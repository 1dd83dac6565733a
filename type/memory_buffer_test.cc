/*
 * Checks the three concrete buffers directly, without a sink or source: how lengths are clamped,
 * when reserve() succeeds, and what growth keeps.
 */
#include "vornhalt/type/memory_buffer.h"

#include <gtest/gtest.h>

namespace VType {
namespace {

TEST(MemoryBufferTest, ExternalBufferClampsLengthAndTreatsNullAsEmpty) {
  uint8_t storage[8] = {};
  ExternalMemoryBuffer clamped(8, storage, 20, false);
  EXPECT_EQ(clamped.length(), 8u);
  EXPECT_EQ(clamped.capacity(), 8u);
  EXPECT_EQ(clamped.data(), storage);
  // One byte above the capacity is refused, while exactly the capacity is granted.
  EXPECT_FALSE(clamped.reserve(9));
  EXPECT_TRUE(clamped.reserve(8));

  ExternalMemoryBuffer empty(100, nullptr, 50, false);
  EXPECT_EQ(empty.capacity(), 0u);
  EXPECT_EQ(empty.length(), 0u);

  // Owned memory is freed with the buffer (the leak checker would report it otherwise).
  ExternalMemoryBuffer owned(4, new uint8_t[4], 2, true);
  EXPECT_TRUE(owned.owns());
}

TEST(MemoryBufferTest, DynamicReserveKeepsBytesInUse) {
  DynamicMemoryBuffer buffer(3);
  buffer.data()[0] = 'a';
  buffer.data()[1] = 'b';
  // Growth copies only length() bytes, so the two bytes stored by hand must be counted before
  // reserve() is called.
  buffer.set_length(2);
  EXPECT_TRUE(buffer.reserve(3));
  EXPECT_EQ(buffer.capacity(), 3u);
  // 3 doubles to 6, 12 and then 24, the first value that holds 13.
  EXPECT_TRUE(buffer.reserve(13));
  EXPECT_EQ(buffer.capacity(), 24u);
  EXPECT_EQ(buffer.length(), 2u);
  EXPECT_EQ(buffer.data()[0], 'a');
  EXPECT_EQ(buffer.data()[1], 'b');

  DynamicMemoryBuffer from_zero(0);
  EXPECT_EQ(from_zero.data(), nullptr);
  // An empty buffer starts at 16 and doubles through 32 and 64 to 128.
  EXPECT_TRUE(from_zero.reserve(100));
  EXPECT_EQ(from_zero.capacity(), 128u);
}

TEST(MemoryBufferTest, InternalBufferIsFixedAndSetLengthIsClamped) {
  InternalMemoryBuffer buffer(10);
  EXPECT_EQ(buffer.capacity(), 10u);
  EXPECT_EQ(buffer.length(), 0u);
  EXPECT_FALSE(buffer.reserve(11));
  buffer.set_length(99);
  EXPECT_EQ(buffer.length(), 10u);
}

}  // namespace
}  // namespace VType
