// Reading the wire form: one suite over the memory source and the generic binary source
// (one raw read per value), covering the values, the errors and what each read consumes.
#include "vornhalt/type/memory_source.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "vornhalt/testing/bytes_source.h"
#include "vornhalt/type/binary_source.h"
#include "vornhalt/type/memory_buffer.h"

namespace VType {
namespace {

using Bytes = std::vector<uint8_t>;

// The generic path: typed reads arrive as get_bytes calls.
using VectorSource = VType::testing::BytesSource;

// A memory source that owns a copy of the bytes.
std::unique_ptr<Source> memory_source(const Bytes& bytes) {
  // The array gets one byte more than the data, so it has an element even for an empty case. The
  // buffer is told only bytes.size(), so the spare byte lies outside what the source will read.
  auto* data = new uint8_t[bytes.size() + 1];
  // An empty vector may return null from data(), and memcpy must not be given a null pointer even
  // for zero bytes.
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  // Ownership passes down a chain: the source deletes the buffer, and the buffer, built with owns
  // set, frees the array with delete[]. Capacity and length are both the full size, so every byte
  // is readable at once.
  return std::make_unique<MemorySource>(std::make_unique<ExternalMemoryBuffer>(
      static_cast<uint32_t>(bytes.size()), data, static_cast<uint32_t>(bytes.size()), true));
}

std::unique_ptr<Source> vector_source(const Bytes& bytes) {
  return std::make_unique<VectorSource>(bytes);
}

// Plain function pointers with one signature let the tests below run the same cases over each
// source and put the name in the failure trace.
struct Maker {
  const char* name;
  std::unique_ptr<Source> (*make)(const Bytes&);
};
const Maker kMakers[] = {{"MemorySource", memory_source}, {"BinarySource", vector_source}};

// One script of reads with the state it must leave behind. When error is 0 the last read must
// succeed; with any other code it must return false, so a lambda has to return the result of the
// read that is expected to fail.
struct ReadCase {
  const char* name;
  Bytes bytes;
  // Reads and checks the values; returns the result of the last read.
  std::function<bool(Source&)> read;
  int32_t error;
  // Bytes consumed when the case is over.
  uint32_t consumed;
};

// `got` is taken by reference: the read given as the first argument may run after the
// other arguments are evaluated (g++ evaluates them right to left).
bool equals(bool read, const auto& got, const auto& want) {
  // The comparison runs even when the read failed, so a wrong value is reported where it occurs.
  // The false returned on a mismatch also stops the && chains in the cases.
  EXPECT_EQ(got, want);
  return read && got == want;
}

const std::vector<ReadCase>& read_cases() {
  static const std::vector<ReadCase> cases = {
      {"int32",
       {0, 0, 0, 1},
       [](Source& s) {
         int32_t v = 0;
         return equals(s.get_int32(v), v, 1);
       },
       0,
       4},
      {"int16 -2",
       {0xFF, 0xFE},
       [](Source& s) {
         int16_t v = 0;
         // Integers arrive with the high byte first: FF FE is 65534 unsigned, and 65534 - 65536 =
         // -2 as an int16_t. The next case reads the same bytes without the sign.
         return equals(s.get_int16(v), v, int16_t{-2});
       },
       0,
       2},
      {"uint16 of the same bytes",
       {0xFF, 0xFE},
       [](Source& s) {
         uint16_t v = 0;
         return equals(s.get_uint16(v), v, uint16_t{0xFFFE});
       },
       0,
       2},
      {"int64 min",
       {0x80, 0, 0, 0, 0, 0, 0, 0},
       [](Source& s) {
         int64_t v = 0;
         return equals(s.get_int64(v), v, std::numeric_limits<int64_t>::min());
       },
       0,
       8},
      {"uint64",
       {1, 2, 3, 4, 5, 6, 7, 8},
       [](Source& s) {
         uint64_t v = 0;
         return equals(s.get_uint64(v), v, uint64_t{0x0102030405060708});
       },
       0,
       8},
      {"uint32",
       {0xDE, 0xAD, 0xBE, 0xEF},
       [](Source& s) {
         uint32_t v = 0;
         return equals(s.get_uint32(v), v, 0xDEADBEEFu);
       },
       0,
       4},
      {"int8 and uint8",
       {0xFF, 0xFF},
       [](Source& s) {
         int8_t a = 0;
         uint8_t b = 0;
         return equals(s.get_int8(a), a, int8_t{-1}) && equals(s.get_uint8(b), b, uint8_t{255});
       },
       0,
       2},
      {"double 1.0",
       {0, 0, 0, 0, 0, 0, 0xF0, 0x3F},
       [](Source& s) {
         // Floating-point values come low byte first, unlike the integers: 1.0 has the bit pattern
         // 0x3FF0000000000000, so F0 3F are the last two bytes.
         double v = 0;
         return equals(s.get_double(v), v, 1.0);
       },
       0,
       8},
      {"float 1.0f",
       {0, 0, 0x80, 0x3F},
       [](Source& s) {
         float v = 0;
         return equals(s.get_float(v), v, 1.0f);
       },
       0,
       4},
      {"bools",
       {0, 1},
       [](Source& s) {
         // Each variable starts as the opposite of the value expected, so a read that reports
         // success without storing anything is caught.
         bool a = true, b = false;
         return equals(s.get_bool(a), a, false) && equals(s.get_bool(b), b, true);
       },
       0,
       2},
      {"string abc then empty",
       {0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0},
       [](Source& s) {
         // b starts non-empty to show that reading an empty string clears it. A bound of 0 still
         // admits that string, and the 11 bytes consumed are 4 + 3 for the first string and 4 for
         // the second length.
         std::string a, b = "x";
         return equals(s.get_string(a), a, std::string("abc")) &&
                equals(s.get_string(b, 0), b, std::string());
       },
       0,
       11},
      {"bounded string at its bound",
       {0, 0, 0, 2, 'h', 'i'},
       [](Source& s) {
         // The bound is inclusive: a length of 2 passes a bound of 2.
         std::string v;
         return equals(s.get_string(v, 2), v, std::string("hi"));
       },
       0,
       6},
      {"record markers",
       {0x5B, 0x5D},
       [](Source& s) { return s.expect_begin() && s.expect_end(); },
       0,
       2},

      // Errors.
      {"bool byte 02 is malformed and consumed",
       {0x02, 0x01},
       [](Source& s) {
         // The second byte, 01, would be a valid bool, so the second read can fail only because
         // the error is already recorded. It consumes nothing, which keeps the count at 1.
         bool v = false;
         EXPECT_FALSE(s.get_bool(v));
         return s.get_bool(v);  // every later read fails
       },
       2,
       1},
      {"bounded string too long leaves its characters",
       {0, 0, 0, 11, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k'},
       [](Source& s) {
         // All 11 characters are present, so the bound of 10 is the only reason to fail. The 4
         // bytes consumed are the length.
         std::string v = "kept";
         const bool read = s.get_string(v, 10);
         EXPECT_EQ(v, "kept");
         return read;
       },
       1,
       4},
      {"string longer than the data leaves the out-argument",
       {0, 0, 0, 5, 'a', 'b'},
       [](Source& s) {
         std::string v = "kept";
         const bool read = s.get_string(v);
         EXPECT_EQ(v, "kept");
         return read;
       },
       1,
       4},
      {"string one byte short",
       {0, 0, 0, 3, 'a', 'b'},
       [](Source& s) {
         std::string v = "kept";
         const bool read = s.get_string(v);
         EXPECT_EQ(v, "kept");
         return read;
       },
       1,
       4},
      {"string claiming 4 GiB",
       {0xFF, 0xFF, 0xFF, 0xFF, 'a'},
       [](Source& s) {
         // The length is 4294967295. Added to position 4 in 32 bits it would wrap to 3 and seem to
         // fit in the 5 bytes present, so an end test on such a length needs 64-bit arithmetic.
         std::string v;
         return s.get_string(v);
       },
       1,
       4},
      {"expect_begin on ]", {0x5D}, [](Source& s) { return s.expect_begin(); }, 2, 1},
      {"expect_end on [", {0x5B}, [](Source& s) { return s.expect_end(); }, 2, 1},
      {"expect_begin on nothing", {}, [](Source& s) { return s.expect_begin(); }, 1, 0},
      {"int32 on 3 bytes consumes nothing, and the error stays",
       {1, 2, 3},
       [](Source& s) {
         // The value 42 shows that a failed read leaves its argument alone. Two of the three bytes
         // would satisfy the int16 read that follows, so its failure shows that the error is kept.
         int32_t v = 42;
         EXPECT_FALSE(s.get_int32(v));
         EXPECT_EQ(v, 42);
         int16_t w = 0;
         return s.get_int16(w);
       },
       1,
       0},
      {"double past the end",
       {1, 2, 3, 4, 5, 6, 7},
       [](Source& s) {
         // Left uninitialised on purpose of the case: the read fails and the value is not looked
         // at afterwards.
         double v;
         return s.get_double(v);
       },
       1,
       0},
      {"raw bytes past the end",
       {1, 2},
       [](Source& s) {
         uint8_t out[3];
         return s.get_bytes(3, out);
       },
       1,
       0},
      {"uint8 on nothing",
       {},
       [](Source& s) {
         uint8_t v;
         return s.get_uint8(v);
       },
       1,
       0},
  };
  return cases;
}

TEST(WireReadTest, ValuesErrorsAndConsumptionAgreeForBothSources) {
  for (const auto& maker : kMakers) {
    for (const auto& c : read_cases()) {
      SCOPED_TRACE(std::string(maker.name) + ": " + c.name);
      auto source = maker.make(c.bytes);
      EXPECT_EQ(source->available(), c.bytes.size());
      const bool last = c.read(*source);
      EXPECT_EQ(last, c.error == 0);
      EXPECT_EQ(source->error(), c.error);
      // Consumption is measured as the drop in available(), which works through the Source
      // interface for both kinds. It relies on the check above that available() starts at the full
      // size.
      EXPECT_EQ(c.bytes.size() - source->available(), c.consumed);
      EXPECT_EQ(source->at_end(), c.consumed == c.bytes.size());
      if (c.error != 0) {
        // Nothing is read once an error is recorded, not even zero bytes.
        EXPECT_FALSE(source->get_bytes(0, nullptr));
        EXPECT_EQ(c.bytes.size() - source->available(), c.consumed);
      }
    }
  }
}

// A structure cut at every length fails with ReadError, on each source, and never
// yields a value that was not all there.
TEST(WireReadTest, EveryTruncationOfAStructureFails) {
  // The 28 bytes are a begin marker, the number 7, the string "hi", three raw bytes, a count of 2,
  // two marked uint16 elements (1 and 2), a true bool and an end marker.
  const std::vector<uint8_t> whole = {0x5B, 0,    0,    0, 7, 0,    0, 0,   2,    'h',
                                      'i',  9,    8,    7, 0, 0,    0, 2,   0x5B, 0,
                                      1,    0x5D, 0x5B, 0, 2, 0x5D, 1, 0x5D};
  auto read_all = [](Source& s) {
    uint32_t number = 0, count = 0;
    std::string text;
    uint8_t raw[3];
    // The && chain stops at the first failed read. The count then stays 0 or goes unused, because
    // the loop below tests ok before each element.
    bool ok = s.expect_begin() && s.get_uint32(number) && s.get_string(text) &&
              s.get_bytes(3, raw) && s.get_uint32(count);
    for (uint32_t i = 0; ok && i < count; ++i) {
      uint16_t element = 0;
      ok = s.expect_begin() && s.get_uint16(element) && s.expect_end();
    }
    bool flag = false;
    ok = ok && s.get_bool(flag) && s.expect_end();
    if (ok) {
      EXPECT_EQ(number, 7u);
      EXPECT_EQ(text, "hi");
      EXPECT_TRUE(flag);
    }
    return ok;
  };
  for (const auto& maker : kMakers) {
    auto full = maker.make(whole);
    EXPECT_TRUE(read_all(*full)) << maker.name;
    EXPECT_TRUE(full->at_end()) << maker.name;
    // The cuts run from 0 to 27 bytes; the full 28 must succeed and are read above. At 27 only the
    // last marker is missing, so all earlier reads succeed and the final expect_end has to fail.
    for (size_t length = 0; length < whole.size(); ++length) {
      SCOPED_TRACE(std::string(maker.name) + ", cut at " + std::to_string(length));
      auto cut = maker.make(std::vector<uint8_t>(whole.begin(), whole.begin() + length));
      EXPECT_FALSE(read_all(*cut));
      // The code must be 1 rather than 2: running out of data is not reported as a malformed
      // marker or bool.
      EXPECT_EQ(cut->error(), 1);
    }
  }
}

TEST(WireReadTest, ErrorTexts) {
  const struct {
    int32_t code;
    const char* source_text;
    const char* plain_text;
  } cases[] = {
      {0, "[NoError]", "[NoError]"},
      {1, "ReadError", "[InvalidErrorCode]"},
      {2, "ReadProtocolError", "[InvalidErrorCode]"},
      {7, "[InvalidErrorCode]", "[InvalidErrorCode]"},
      {-1, "[InvalidErrorCode]", "[InvalidErrorCode]"},
  };
  for (const auto& c : cases) {
    // A new source is needed for each code, because a recorded error is not replaced by a later
    // one.
    VectorSource source(Bytes{});
    source.set_error(c.code);
    EXPECT_EQ(source.error_text(), c.source_text) << c.code;
    // A bare DeferredError has no names for codes 1 and 2, while the source names both; the two
    // agree on the other codes tried here.
    DeferredError plain;
    plain.set_error(c.code);
    EXPECT_EQ(plain.error_text(), c.plain_text) << c.code;
  }
  // The first error is the one kept.
  VectorSource source(Bytes{});
  source.set_error(2);
  source.set_error(1);
  EXPECT_EQ(source.error(), 2);
}

TEST(MemorySourceTest, PositionPlusAvailableIsTheLengthAtEveryStep) {
  const Bytes bytes = {0x5B, 1, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1, 'z', 0x5D};
  // The buffer does not own the bytes, since the vector frees them itself. The const_cast is
  // acceptable because the source only reads from the buffer.
  ExternalMemoryBuffer buffer(static_cast<uint32_t>(bytes.size()),
                              const_cast<uint8_t*>(bytes.data()),
                              static_cast<uint32_t>(bytes.size()), false);
  MemorySource source(&buffer, false);
  // Captures by reference, so each call compares the current state. The position goes through 0,
  // 1, 2, 4, 8, 13 and 14.
  const auto check = [&] { EXPECT_EQ(source.position() + source.available(), buffer.length()); };
  bool b;
  int16_t i16;
  int32_t i32;
  std::string s;
  check();
  EXPECT_TRUE(source.expect_begin());
  check();
  EXPECT_TRUE(source.get_bool(b));
  check();
  EXPECT_TRUE(source.get_int16(i16));
  check();
  EXPECT_TRUE(source.get_int32(i32));
  check();
  EXPECT_TRUE(source.get_string(s));
  check();
  EXPECT_TRUE(source.expect_end());
  check();
  EXPECT_TRUE(source.at_end());
  EXPECT_EQ(source.position(), bytes.size());
}

// A stream that announces less than it can deliver (the rest is still arriving).
class UnderstatingSource : public VectorSource {
 public:
  using VectorSource::VectorSource;
  // With 0 announced, the generic reader cannot use available() to reject a string length; it has
  // to read on to find out whether the characters are there.
  uint32_t available() override { return 0; }
};

TEST(BinarySourceTest, StringLongerThanAnnouncedIsTakenInPieces) {
  // Longer than one piece of the generic reader, and not a multiple of it.
  std::string text(150'000, '\0');
  // The i / 977 term shifts the pattern as it goes along. With i * 31 alone the bytes would repeat
  // every 256, and a piece lost or read twice at such a boundary could go unnoticed within the
  // text.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31 + i / 977);
  Bytes bytes = {0x00, 0x02, 0x49, 0xF0};  // 150000
  bytes.insert(bytes.end(), text.begin(), text.end());

  UnderstatingSource whole(bytes);
  std::string got;
  EXPECT_TRUE(whole.get_string(got));
  EXPECT_EQ(got, text);
  EXPECT_TRUE(whole.at_end());

  // The length prefix still says 150000 but only 149999 characters follow, so the failure comes in
  // the last piece. The earlier pieces must not have reached the caller's string by then.
  bytes.resize(bytes.size() - 1);
  UnderstatingSource cut(bytes);
  got = "kept";
  EXPECT_FALSE(cut.get_string(got));
  EXPECT_EQ(cut.error(), Source::kReadError);
  EXPECT_EQ(got, "kept");
}

TEST(MemorySourceTest, ReadsOnAfterTheBufferIsRefilled) {
  InternalMemoryBuffer buffer(8);
  MemorySource source(&buffer, false);
  uint16_t v = 0;
  EXPECT_TRUE(source.at_end());
  // The bytes are stored first and become readable only through set_length(); until then the
  // length is 0 and the source is at its end.
  buffer.data()[0] = 0x12;
  buffer.data()[1] = 0x34;
  buffer.set_length(2);
  EXPECT_TRUE(source.get_uint16(v));
  EXPECT_EQ(v, 0x1234);
  EXPECT_TRUE(source.at_end());
  // A length set below the position reads as nothing available, not as a huge count.
  buffer.set_length(1);
  // The position is 2 and the length 1, so a plain unsigned subtraction would give 4294967295.
  EXPECT_EQ(source.available(), 0u);
  // The cast only lends a byte of v as the target. The read fails its bounds test (2 + 1 is more
  // than 1) before storing anything.
  EXPECT_FALSE(source.get_uint8(reinterpret_cast<uint8_t&>(v)));
  EXPECT_EQ(source.error(), 1);
}

}  // namespace
}  // namespace VType
