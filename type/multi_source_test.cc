/*
 * Tests the reading order, short reads, ownership and cached total of MultiSource. CountedSource
 * parts can bump a counter when destroyed, so a test can tell whether owned parts were deleted and
 * when. read() turns a failed read into a marker string, letting one comparison check both outcome
 * and bytes. Borrowed sources are declared before the MultiSource that holds them, so they outlive
 * it.
 */
#include "vornhalt/type/multi_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_source.h"

namespace VType {
namespace {

using ::testing::ElementsAre;

// A memory source over its own copy of `text` that counts its deletions.
class CountedSource : public MemorySource {
 public:
  CountedSource(const std::string& text, int* deleted)
      : MemorySource(
            std::make_unique<ExternalMemoryBuffer>(static_cast<uint32_t>(text.size()), copy(text),
                                                   static_cast<uint32_t>(text.size()), true)),
        deleted_(deleted) {}
  ~CountedSource() override {
    if (deleted_ != nullptr) ++*deleted_;
  }

 private:
  static uint8_t* copy(const std::string& text) {
    auto* p = new uint8_t[text.size() + 1];
    std::memcpy(p, text.data(), text.size());
    return p;
  }
  int* deleted_;
};

std::string read(Source& source, uint32_t n) {
  std::string out(n, '\0');
  if (!source.get_bytes(n, out.data())) return "<fail>";
  return out;
}

TEST(MultiSourceTest, ReadsPartsInIndexOrderAndFailsShortAfterTheLast) {
  int deleted = 0;
  MultiSource multi;
  multi.add(new CountedSource("def", &deleted), 2, true);
  multi.add(new CountedSource("abc", &deleted), 1, true);
  EXPECT_EQ(multi.part_count(), 2u);
  EXPECT_EQ(multi.available(), 6u);
  EXPECT_EQ(read(multi, 6), "abcdef");
  EXPECT_EQ(deleted, 2);  // exhausted owned parts are dropped as they end
  EXPECT_TRUE(multi.at_end());
  EXPECT_EQ(multi.available(), 0u);
  uint8_t seventh;
  EXPECT_FALSE(multi.get_uint8(seventh));
  EXPECT_EQ(multi.error(), 1);
  EXPECT_EQ(multi.error_text(), "ReadError");
}

TEST(MultiSourceTest, TypedValuesSpanParts) {
  MultiSource multi;
  // The explicit length is needed: built from the bare literal, the string would end at the first
  // zero byte and be empty.
  multi.add(std::make_unique<CountedSource>(std::string("\x00\x00", 2), nullptr), 7);
  multi.add(std::make_unique<CountedSource>(std::string("\x01\x02\x00\x00\x00\x02hi", 8), nullptr),
            9);
  multi.add(std::make_unique<CountedSource>("", nullptr), 8);  // an empty part in between
  uint32_t v = 0;
  std::string s;
  // Two zero bytes from part 7 and 01 02 from part 9 make one big-endian value, with the empty
  // part 8 dropped between them.
  EXPECT_TRUE(multi.get_uint32(v));
  EXPECT_EQ(v, 0x0102u);
  // Ten bytes less four: the string's 4-byte length and "hi" remain.
  EXPECT_EQ(multi.available(), 6u);
  EXPECT_TRUE(multi.get_string(s));
  EXPECT_EQ(s, "hi");
  EXPECT_TRUE(multi.at_end());
  EXPECT_EQ(multi.error(), 0);
}

TEST(MultiSourceTest, ShortReadConsumesWhatThePartsHeld) {
  MultiSource multi;
  multi.add(std::make_unique<CountedSource>("ab", nullptr), 0);
  multi.add(std::make_unique<CountedSource>("cd", nullptr), 1);
  // Four of the five bytes are delivered and both parts dropped before the empty map ends the
  // read.
  EXPECT_EQ(read(multi, 5), "<fail>");
  EXPECT_EQ(multi.error(), 1);
  EXPECT_EQ(multi.part_count(), 0u);
  // The error stays even when more data arrives.
  multi.add(std::make_unique<CountedSource>("ef", nullptr), 2);
  EXPECT_EQ(read(multi, 1), "<fail>");
}

TEST(MultiSourceTest, ReplacingAnIndexDeletesOnlyAnOwnedPredecessor) {
  int deleted = 0;
  CountedSource borrowed("xx", &deleted);
  MultiSource multi;
  multi.add(new CountedSource("old", &deleted), 4, true);
  multi.add(&borrowed, 4, false);  // replaces and deletes the owned one
  EXPECT_EQ(deleted, 1);
  multi.add(&borrowed, 4, false);                          // the same source again: kept
  multi.add(new CountedSource("new", &deleted), 4, true);  // the borrowed one is not deleted
  EXPECT_EQ(deleted, 1);
  multi.add(&borrowed, 3, false);
  // The stale 99 must vanish, since part_indexes clears the set first.
  std::set<uint32_t> indexes = {99};
  multi.part_indexes(indexes);
  EXPECT_THAT(indexes, ElementsAre(3, 4));
  EXPECT_EQ(multi.available(), 5u);
  EXPECT_EQ(read(multi, 5), "xxnew");
  // Counts "old" and "new"; the borrowed source was only dropped from the map.
  EXPECT_EQ(deleted, 2);
}

TEST(MultiSourceTest, DestructorDeletesOwnedPartsStillHeld) {
  int deleted = 0;
  CountedSource borrowed("keep", &deleted);
  {
    MultiSource multi;
    multi.add(new CountedSource("one", &deleted), 1, true);
    multi.add(&borrowed, 2, false);
    // Two bytes of "one" remain, so its deletion comes from the destructor and not from the read.
    EXPECT_EQ(read(multi, 1), "o");
  }
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(borrowed.available(), 4u);
}

TEST(MultiSourceTest, CachedTotalFollowsReadsAndAdds) {
  MultiSource multi;
  multi.add(std::make_unique<CountedSource>("abcd", nullptr), 1);
  // Fills the cache, so the next read has to lower it from 4 to 3.
  EXPECT_EQ(multi.available(), 4u);
  EXPECT_EQ(read(multi, 1), "a");
  EXPECT_EQ(multi.available(), 3u);
  // Index 0 goes ahead of the partly read part, and the total is summed afresh as 2 + 3.
  multi.add(std::make_unique<CountedSource>("ef", nullptr), 0);
  EXPECT_EQ(multi.available(), 5u);
  EXPECT_EQ(read(multi, 5), "efbcd");
}

// A part that has nothing to give but is not at its end (a stream waiting for data):
// the read is short rather than asking it again for ever.
class NeverEndingSource : public BinarySource {
 public:
  uint32_t available() override { return 0; }
  bool at_end() override { return false; }
  // A zero-length read succeeds, so the failure comes from the stall check in MultiSource and not
  // from this source.
  bool get_bytes(uint32_t length, void*) override { return ok() && length == 0; }
};

TEST(MultiSourceTest, StalledPartMakesTheReadShort) {
  NeverEndingSource stalled;
  MultiSource multi;
  multi.add(std::make_unique<CountedSource>("a", nullptr), 0);
  multi.add(&stalled, 1, false);
  EXPECT_EQ(read(multi, 2), "<fail>");
  EXPECT_EQ(multi.error(), 1);
  // The stalled part stays held; only "a" was dropped.
  EXPECT_FALSE(multi.at_end());
}

}  // namespace
}  // namespace VType
