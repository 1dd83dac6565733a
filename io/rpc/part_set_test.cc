/*
 * Checks a set of part numbers and its wire form. The PartSet tests watch range_count() as well as
 * the contents, so neighbouring ranges have to merge and split as numbers come and go. The
 * PartList tests put a list into memory, either through a MemorySink or byte by byte, and read it
 * back through a MemorySource over the same buffer.
 */
#include "vornhalt/io/rpc/part_set.h"

#include <gtest/gtest.h>

#include <vector>

#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VIO {
namespace {

std::vector<uint32_t> indices(const PartSet& s) {
  std::vector<uint32_t> out;
  // The list keeps the visiting order, so comparing with it checks order as well as membership.
  s.for_each([&](uint32_t i) {
    out.push_back(i);
    return true;
  });
  return out;
}

TEST(PartSet, InsertEraseKeepsDisjointRanges) {
  PartSet s = PartSet::first_n(10);
  EXPECT_EQ(s.range_count(), 1u);
  s.erase(0);
  // Of the four erasures this one splits: 0 and 9 trim the ends and 42 is not in the set, which
  // leaves 1-3 and 5-8.
  s.erase(4);
  s.erase(9);
  s.erase(42);
  EXPECT_EQ(s.text(), "{1,2,3,5,6,7,8}");
  EXPECT_EQ(s.range_count(), 2u);
  s.insert(4);
  EXPECT_EQ(s.range_count(), 1u);
  s.insert(20);
  // The end is exclusive: 9 to 21 adds 9..20, which touches 8 on the left and takes in the lone
  // 20, so one range remains.
  s.insert_range(9, 21);
  EXPECT_EQ(s.text(), "{1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20}");
  EXPECT_EQ(s.range_count(), 1u);
  s.erase_from(3);
  EXPECT_EQ(s.text(), "{1,2}");
  EXPECT_EQ(PartSet{}.text(), "{}");
  EXPECT_EQ((PartSet{5, 2}).text(), "{2,5}");
}

TEST(PartSet, HugeCountCostsOneRange) {
  PartSet s = PartSet::first_n(UINT32_MAX);
  EXPECT_EQ(s.size(), UINT32_MAX);
  s.erase(1u << 31);
  EXPECT_EQ(s.range_count(), 2u);
  EXPECT_FALSE(s.contains(1u << 31));
  EXPECT_TRUE(s.contains(UINT32_MAX - 1));
  // first_n(UINT32_MAX) stops at UINT32_MAX - 1, so the largest index is new here.
  s.insert(UINT32_MAX);
  EXPECT_TRUE(s.contains(UINT32_MAX));
}

TEST(PartList, WireFormMatchesLayout) {
  VType::DynamicMemoryBuffer buffer(64);
  VType::MemorySink sink(&buffer, false);
  write_part_list(sink, PartSet{2, 5}, 100);
  ASSERT_TRUE(sink.ok());
  // Marker, count 2, entries 2 and 5 as four big-endian bytes each, end marker: 1 + 4 + 2 * 4 + 1
  // = 14 bytes.
  const std::vector<uint8_t> expected = {0x5B, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 5, 0x5D};
  EXPECT_EQ(std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.length()), expected);
  EXPECT_EQ(part_list_size(2), expected.size());

  VType::MemorySource source(&buffer, false);
  PartSet back;
  ASSERT_TRUE(read_part_list(source, back));
  EXPECT_EQ(back, (PartSet{2, 5}));
}

TEST(PartList, WritesOnlyTheFirstEntriesThatAreAsked) {
  VType::DynamicMemoryBuffer buffer(64);
  VType::MemorySink sink(&buffer, false);
  write_part_list(sink, PartSet::first_n(1000), 3);
  VType::MemorySource source(&buffer, false);
  PartSet back;
  ASSERT_TRUE(read_part_list(source, back));
  EXPECT_EQ(indices(back), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_TRUE(source.at_end());
}

TEST(PartList, RefusesCountsTheDataCannotHold) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool ok;
    std::vector<uint32_t> parts;
  };
  const Case cases[] = {
      {"empty list", {0x5B, 0, 0, 0, 0, 0x5D}, true, {}},
      {"negative count", {0x5B, 0xFF, 0xFF, 0xFF, 0xFF, 0x5D}, false, {}},
      {"huge count", {0x5B, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0x5D}, false, {}},
      {"one entry short", {0x5B, 0, 0, 0, 2, 0, 0, 0, 1, 0x5D}, false, {}},
      {"no end marker", {0x5B, 0, 0, 0, 1, 0, 0, 0, 1}, false, {}},
      {"negative entry left out",
       {0x5B, 0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 3, 0x5D},
       true,
       {3}},
      {"unsorted and repeated",
       {0x5B, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 7, 0x5D},
       true,
       {1, 7}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> copy = c.bytes;
    VType::ExternalMemoryBuffer buffer(static_cast<uint32_t>(copy.size()), copy.data(),
                                       static_cast<uint32_t>(copy.size()), false);
    VType::MemorySource source(&buffer, false);
    // Starts with 99 in it, so the accepted cases also show that reading replaces the old
    // contents.
    PartSet out{99};
    EXPECT_EQ(read_part_list(source, out), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(indices(out), c.parts) << c.what;
    }
    // A count of more entries than the bytes left could hold is refused before any is read.
    if (!c.ok) {
      EXPECT_EQ(source.error(), VType::Source::kReadProtocolError) << c.what;
    }
  }
}

}  // namespace
}  // namespace VIO
