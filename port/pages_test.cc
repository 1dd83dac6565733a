/*
 * Checks allocate_pages and free_pages with sizes below, at and above kLargeBlock, and a null
 * free.
 */
#include "vornhalt/port/pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace port {
namespace {

TEST(PagesTest, BlocksAreZeroedWritableAndLargeOnesStartOnAHugePage) {
  // 5000 rounds up to two small pages; the last size takes three huge pages and one small page for
  // its 17 extra bytes.
  for (size_t bytes : {size_t{1}, size_t{5000}, kLargeBlock, 3 * kLargeBlock + 17}) {
    SCOPED_TRACE(bytes);
    auto* p = static_cast<unsigned char*>(allocate_pages(bytes));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    if (bytes >= kLargeBlock) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kLargeBlock, 0u);
    }
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[bytes - 1], 0);
    std::memset(p, 0xAB, bytes);
    EXPECT_EQ(p[bytes / 2], 0xAB);
    free_pages(p, bytes);
  }
  free_pages(nullptr, 10);
}

}  // namespace
}  // namespace port
