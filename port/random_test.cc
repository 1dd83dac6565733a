#include "vornhalt/port/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace port {
namespace {

// Large requests may be cut short by the kernel; the call must still fill everything.
TEST(RandomTest, FillsWholeBuffersThatDiffer) {
  for (size_t size : {size_t{1}, size_t{16}, size_t{257}, size_t{1} << 20}) {
    std::vector<uint8_t> a(size), b(size);
    ASSERT_TRUE(fill_random(a.data(), a.size()));
    ASSERT_TRUE(fill_random(b.data(), b.size()));
    if (size >= 16) {
      EXPECT_NE(a, b) << size;
    }
    if (size == (size_t{1} << 20)) {
      // Every byte value turns up in a megabyte of random data; a tail left unfilled
      // would show as a long run of zeros.
      std::vector<int> seen(256);
      for (uint8_t x : a) seen[x]++;
      for (int n : seen) EXPECT_GT(n, 0);
      size_t zeros = 0;
      for (size_t i = size - 4096; i < size; ++i) zeros += a[i] == 0;
      EXPECT_LT(zeros, 100u);
    }
  }
  EXPECT_TRUE(fill_random(nullptr, 0));
}

}  // namespace
}  // namespace port
