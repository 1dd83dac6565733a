// The bytes of the wire form, written through the memory sink and through the generic
// binary sink (one raw write per value), and the growth of the buffer under the sink.
#include "vornhalt/type/memory_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "vornhalt/type/binary_sink.h"
#include "vornhalt/type/memory_buffer.h"

namespace VType {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAreArray;

// The generic path: every typed write arrives as put_bytes calls.
class VectorSink : public BinarySink {
 public:
  bool put_bytes(uint32_t length, const void* bytes) override {
    if (!ok()) return false;
    const auto* p = static_cast<const uint8_t*>(bytes);
    out.insert(out.end(), p, p + length);
    return true;
  }
  Bytes out;
};

struct WriteCase {
  const char* name;
  std::function<void(Sink&)> write;
  Bytes bytes;
};

const std::vector<WriteCase>& write_cases() {
  static const std::vector<WriteCase> cases = {
      {"int32 1", [](Sink& s) { s.put_int32(1); }, {0, 0, 0, 1}},
      {"int16 -2", [](Sink& s) { s.put_int16(-2); }, {0xFF, 0xFE}},
      {"int64 1", [](Sink& s) { s.put_int64(1); }, {0, 0, 0, 0, 0, 0, 0, 1}},
      {"uint64", [](Sink& s) { s.put_uint64(0x0102030405060708); }, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"int64 min",
       [](Sink& s) { s.put_int64(std::numeric_limits<int64_t>::min()); },
       {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"uint32 and uint16",
       [](Sink& s) {
         s.put_uint32(0xDEADBEEF);
         s.put_uint16(0xCAFE);
       },
       {0xDE, 0xAD, 0xBE, 0xEF, 0xCA, 0xFE}},
      {"int8 and uint8",
       [](Sink& s) {
         s.put_int8(-1);
         s.put_uint8(0x7F);
       },
       {0xFF, 0x7F}},
      {"bools",
       [](Sink& s) {
         s.put_bool(false);
         s.put_bool(true);
       },
       {0, 1}},
      {"double 1.0", [](Sink& s) { s.put_double(1.0); }, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"float 1.0f", [](Sink& s) { s.put_float(1.0f); }, {0, 0, 0x80, 0x3F}},
      {"string abc", [](Sink& s) { s.put_string("abc"); }, {0, 0, 0, 3, 'a', 'b', 'c'}},
      {"empty string", [](Sink& s) { s.put_string(""); }, {0, 0, 0, 0}},
      {"string with a zero byte",
       [](Sink& s) { s.put_string(std::string("a\0b", 3)); },
       {0, 0, 0, 3, 'a', 0, 'b'}},
      {"raw bytes", [](Sink& s) { s.put_bytes(3, "xyz"); }, {'x', 'y', 'z'}},
      {"record of five int32",
       [](Sink& s) {
         s.put_begin();
         for (int32_t i = 1; i <= 5; ++i) s.put_int32(i);
         s.put_end();
       },
       {0x5B, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0x5D}},
      {"chained markers", [](Sink& s) { s.put_begin().put_end(); }, {0x5B, 0x5D}},
  };
  return cases;
}

TEST(WireWriteTest, EveryPrimitiveGivesItsBytesThroughBothSinks) {
  for (const auto& c : write_cases()) {
    SCOPED_TRACE(c.name);
    VectorSink generic;
    c.write(generic);
    EXPECT_EQ(generic.error(), 0);
    EXPECT_THAT(generic.out, ElementsAreArray(c.bytes));

    // Capacity 0 so that the growth path runs on the first write as well.
    DynamicMemoryBuffer buffer(0);
    MemorySink sink(&buffer, false);
    c.write(sink);
    EXPECT_EQ(sink.error(), 0);
    EXPECT_THAT(buffer.bytes(), ElementsAreArray(c.bytes));
  }
}

TEST(MemorySinkTest, DynamicBufferGrowsByDoublingFrom16) {
  struct Step {
    uint32_t write;
    uint32_t capacity_after;
  };
  const struct {
    uint32_t initial;
    std::vector<Step> steps;
  } cases[] = {
      {0, {{1, 16}}},
      {0, {{17, 32}}},
      {0, {{16, 16}, {1, 32}, {16, 64}}},
      {5, {{5, 5}, {1, 10}, {30, 40}}},
      {1024, {{1000, 1024}, {100, 2048}}},
  };
  for (const auto& c : cases) {
    DynamicMemoryBuffer buffer(c.initial);
    MemorySink sink(&buffer, false);
    Bytes expected;
    uint8_t next = 0;
    for (const auto& step : c.steps) {
      Bytes chunk(step.write);
      for (auto& b : chunk) b = next++;
      ASSERT_TRUE(sink.put_bytes(step.write, chunk.data()));
      expected.insert(expected.end(), chunk.begin(), chunk.end());
      EXPECT_EQ(buffer.capacity(), step.capacity_after) << "initial " << c.initial;
    }
    // Growth keeps what was written before it.
    EXPECT_THAT(buffer.bytes(), ElementsAreArray(expected));
  }
}

TEST(MemorySinkTest, StaticBufferFillsToCapacityThenFailsWithoutWriting) {
  InternalMemoryBuffer buffer(4);
  MemorySink sink(&buffer, false);
  EXPECT_TRUE(sink.put_int32(7));
  EXPECT_FALSE(sink.put_int8(1));
  EXPECT_EQ(sink.error(), 1);
  EXPECT_EQ(sink.error_text(), "[InvalidErrorCode]");
  EXPECT_EQ(buffer.length(), 4u);
  // The error stays: nothing more is written even when it would fit elsewhere.
  EXPECT_FALSE(sink.put_bytes(0, nullptr));
  EXPECT_FALSE(sink.put_string(""));
  EXPECT_THAT(buffer.bytes(), ElementsAreArray(Bytes{0, 0, 0, 7}));
}

TEST(MemorySinkTest, PartlyFittingValueIsNotWritten) {
  uint8_t storage[6] = {};
  ExternalMemoryBuffer buffer(sizeof storage, storage, 0, false);
  MemorySink sink(&buffer, false);
  EXPECT_TRUE(sink.put_uint32(0x01020304));
  EXPECT_FALSE(sink.put_uint64(9));
  EXPECT_EQ(buffer.length(), 4u);
  EXPECT_EQ(storage[4], 0);
}

TEST(MemorySinkTest, StringThatDoesNotFitLeavesNothingBehind) {
  InternalMemoryBuffer buffer(8);
  MemorySink sink(&buffer, false);
  EXPECT_TRUE(sink.put_int8(1));
  EXPECT_FALSE(sink.put_string("abcd"));  // 4 + 4 bytes into 7
  EXPECT_EQ(buffer.length(), 1u);
  EXPECT_EQ(sink.error(), 1);
}

TEST(MemorySinkTest, FollowsTheBufferLengthItsUserSets) {
  // A user that reuses the buffer (flushing it, say) resets its length between writes;
  // the sink appends at the length it finds, and after bytes already in the buffer.
  InternalMemoryBuffer buffer(8);
  buffer.data()[0] = 0xAA;
  buffer.set_length(1);
  MemorySink sink(&buffer, false);
  EXPECT_TRUE(sink.put_uint16(0x0102));
  EXPECT_THAT(buffer.bytes(), ElementsAreArray(Bytes{0xAA, 1, 2}));
  buffer.set_length(0);
  EXPECT_TRUE(sink.put_uint32(0x03040506));
  EXPECT_TRUE(sink.put_string(""));
  EXPECT_THAT(buffer.bytes(), ElementsAreArray(Bytes{3, 4, 5, 6, 0, 0, 0, 0}));
  EXPECT_FALSE(sink.put_bool(true));
  buffer.set_length(2);  // the error stays even with room again
  EXPECT_FALSE(sink.put_bool(true));
  EXPECT_EQ(buffer.length(), 2u);
}

TEST(MemorySinkTest, StaticBufferOfExactSizeTakesAString) {
  InternalMemoryBuffer buffer(7);
  MemorySink sink(&buffer, false);
  EXPECT_TRUE(sink.put_string("abc"));
  EXPECT_THAT(buffer.bytes(), ElementsAreArray(Bytes{0, 0, 0, 3, 'a', 'b', 'c'}));
}

// A buffer that refuses the doubled size but grants the exact one: the sink falls back
// to asking for exactly what it needs.
class GrudgingBuffer : public MemoryBuffer {
 public:
  explicit GrudgingBuffer(uint32_t limit) : limit_(limit) {}
  ~GrudgingBuffer() override { delete[] data_; }
  bool reserve(uint32_t n) override {
    requests.push_back(n);
    if (n <= capacity_) return true;
    if (n > limit_) return false;
    auto* grown = new uint8_t[n];
    if (length_ > 0) std::memcpy(grown, data_, length_);
    delete[] data_;
    data_ = grown;
    capacity_ = n;
    return true;
  }
  std::vector<uint32_t> requests;

 private:
  uint32_t limit_;
};

TEST(MemorySinkTest, FallsBackToTheExactSizeWhenDoublingIsRefused) {
  GrudgingBuffer buffer(20);
  MemorySink sink(&buffer, false);
  EXPECT_TRUE(sink.put_bytes(10, "0123456789"));  // asks for 16
  EXPECT_TRUE(sink.put_bytes(10, "0123456789"));  // asks for 32, then 20
  EXPECT_FALSE(sink.put_int8(1));                 // asks for 40, then 21
  EXPECT_THAT(buffer.requests, ElementsAreArray(std::vector<uint32_t>{16, 32, 20, 40, 21}));
  EXPECT_EQ(buffer.length(), 20u);
  EXPECT_EQ(sink.error(), 1);
}

// A buffer that claims to be one 16-bit value short of the 4 GiB limit (its bytes are
// never touched unless the sink miscounts, and then the address sanitizer reports it).
class NearlyFullBuffer : public GrudgingBuffer {
 public:
  NearlyFullBuffer() : GrudgingBuffer(0) {
    data_ = new uint8_t[1];
    length_ = capacity_ = UINT32_MAX - 2;
  }
};

TEST(MemorySinkTest, WriteBeyondTheLargestBufferFailsInsteadOfWrapping) {
  NearlyFullBuffer buffer;
  MemorySink sink(&buffer, false);
  EXPECT_FALSE(sink.put_int32(1));
  EXPECT_EQ(sink.error(), 1);
  EXPECT_EQ(buffer.length(), UINT32_MAX - 2);
  // Four more bytes would wrap a 32-bit count to 1; no growth is even asked for.
  EXPECT_TRUE(buffer.requests.empty());

  NearlyFullBuffer fits;
  MemorySink at_limit(&fits, false);
  EXPECT_FALSE(at_limit.put_uint16(1));  // exactly 4 GiB - 1: asked for, and refused here
  EXPECT_THAT(fits.requests, ElementsAreArray(std::vector<uint32_t>{UINT32_MAX, UINT32_MAX}));
}

TEST(MemorySinkTest, OwnedBufferIsDeletedWithTheSink) {
  // Under the address sanitizer a leak or a double delete here is reported.
  auto sink = std::make_unique<MemorySink>(std::make_unique<DynamicMemoryBuffer>(8));
  EXPECT_TRUE(sink->owns_target());
  EXPECT_TRUE(sink->put_uint64(1));
  sink.reset();

  DynamicMemoryBuffer kept(8);
  {
    MemorySink borrowed(&kept, false);
    borrowed.put_int16(3);
  }
  EXPECT_EQ(kept.length(), 2u);
}

}  // namespace
}  // namespace VType
