#include "vornhalt/base/names/interned_name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VBase {
namespace {

using VType::ExternalMemoryBuffer;
using VType::MemorySource;

TEST(InternedNameTest, InterningGivesOneCopyPerText) {
  InternedName a = intern("VBase::Thing");
  InternedName b = intern(std::string("VBase::Thing"));
  InternedName c = intern("VBase::Other");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.text(), b.text());
  EXPECT_NE(a, c);
  EXPECT_EQ(a.length(), 13);
  EXPECT_STREQ(a.text(), "VBase::Thing");
  // Identity gives a total order, consistent with equality.
  EXPECT_TRUE((a < c) != (c < a));
  EXPECT_EQ(InternedName(), intern("VBase::Object"));
  // An explicit length takes that many bytes, the last being the terminator.
  EXPECT_EQ(intern("VBase::Thingamajig", 13), a);
}

// Threads that intern the same new texts at once, while the table grows under them,
// all get the one copy of each.
TEST(InternedNameTest, ThreadsInterningTogetherShareOneCopy) {
  constexpr int kThreads = 4;
  constexpr int kTexts = 5000;
  std::vector<std::vector<InternedName>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &got] {
      got[t].resize(kTexts);
      // Each thread walks the texts from another starting point.
      for (int k = 0; k < kTexts; ++k) {
        const int i = (k + t * kTexts / kThreads) % kTexts;
        got[t][i] = intern("Shared::Text" + std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kTexts; ++i) {
    const InternedName want = intern("Shared::Text" + std::to_string(i));
    ASSERT_EQ(want.view(), "Shared::Text" + std::to_string(i));
    for (int t = 0; t < kThreads; ++t) ASSERT_EQ(got[t][i], want) << i;
  }
}

// A text of about 120 characters, distinct for each i and tag, so that a few hundred of
// them fill more than one block of copies.
std::string long_text(const char* tag, int i) {
  return std::string(tag) + "::" + std::to_string(i) + std::string(100 + i % 20, 'n');
}

// Names whose copies lie in later blocks read back their text and length, still after
// more blocks were added, and order in the order they were made.
TEST(InternedNameTest, NamesInLaterBlocksReadBack) {
  constexpr int kTexts = 1500;  // about 200 KB of copies
  std::vector<InternedName> names;
  for (int i = 0; i < kTexts; ++i) names.push_back(intern(long_text("Blocks", i)));
  // The copies span several blocks (a handle's upper half is its block).
  ASSERT_GT(names.back().identity() >> 16, (names.front().identity() >> 16) + 1);
  for (int i = 0; i < kTexts; ++i) {
    const std::string want = long_text("Blocks", i);
    ASSERT_EQ(names[i].view(), want) << i;
    ASSERT_EQ(names[i].length(), want.size() + 1) << i;
    ASSERT_EQ(names[i].text()[want.size()], 0) << i;
    ASSERT_EQ(intern(want), names[i]) << i;
    if (i > 0) {
      ASSERT_LT(names[i - 1], names[i]) << i;
    }
  }
}

// Threads read the text of names that another thread hands them while it goes on
// interning new ones, adding blocks and growing the table.
TEST(InternedNameTest, ReadingNamesWhileOthersIntern) {
  constexpr int kTexts = 2000;
  std::vector<InternedName> made(kTexts);
  std::atomic<int> published{0};
  std::thread writer([&] {
    for (int i = 0; i < kTexts; ++i) {
      made[i] = intern(long_text("Handed", i));
      published.store(i + 1, std::memory_order_release);
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int seen = 0;
      while (seen < kTexts) {
        const int n = published.load(std::memory_order_acquire);
        for (int i = seen; i < n; ++i) {
          if (made[i].view() != long_text("Handed", i)) bad.fetch_add(1);
          // Known names are found without the lock.
          if (intern(long_text("Handed", i / 2)) != made[i / 2]) bad.fetch_add(1);
        }
        if (n == seen) std::this_thread::yield();
        seen = n;
      }
    });
  }
  writer.join();
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(InternedNameTest, LongTextIsCutTo255Characters) {
  std::string text(300, 'x');
  InternedName n = intern(text.c_str());
  EXPECT_EQ(n.length(), 256);
  EXPECT_EQ(n.view(), std::string(255, 'x'));
  EXPECT_EQ(intern(text), n);
}

TEST(InternedNameTest, WireFormRoundTrip) {
  VType::DynamicMemoryBuffer buffer(16);
  VType::MemorySink sink(&buffer, false);
  InternedName n = intern("ab");
  ASSERT_TRUE(n.write(sink));
  ASSERT_TRUE(InternedName().write(sink));
  std::vector<uint8_t> first(buffer.data(), buffer.data() + 5);
  EXPECT_EQ(first, (std::vector<uint8_t>{0, 3, 'a', 'b', 0}));

  MemorySource source(&buffer, false);
  InternedName a, b = intern("unrelated");
  ASSERT_TRUE(a.read(source));
  ASSERT_TRUE(b.read(source));
  EXPECT_EQ(a, n);
  EXPECT_EQ(b, InternedName());
  EXPECT_TRUE(source.at_end());
}

struct ReadCase {
  const char* what;
  std::vector<uint8_t> bytes;
  bool ok;
  int32_t error;
  uint32_t position_after;  // where the source stands afterwards
};

TEST(InternedNameTest, ReadingBadData) {
  std::vector<uint8_t> long_name = {0x01, 0x01};  // 257
  long_name.resize(2 + 257, 'y');
  std::vector<uint8_t> longest = {0x01, 0x00};  // 256
  longest.resize(2 + 256, 'y');
  const ReadCase cases[] = {
      {"length above 256", long_name, false, VType::Source::kReadProtocolError, 2},
      {"length 256", longest, true, 0, 258},
      {"truncated length", {0x00}, false, VType::Source::kReadError, 0},
      {"truncated text", {0x00, 0x05, 'a', 'b'}, false, VType::Source::kReadError, 2},
      {"length 0 reads as empty", {0x00, 0x00, 'z'}, true, 0, 2},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A buffer of exactly the received bytes, so the sanitizer sees any read past it.
    std::vector<uint8_t> bytes = c.bytes;
    ExternalMemoryBuffer buffer(static_cast<uint32_t>(bytes.size()), bytes.data(),
                                static_cast<uint32_t>(bytes.size()), false);
    MemorySource source(&buffer, false);
    InternedName n = intern("before");
    EXPECT_EQ(n.read(source), c.ok);
    EXPECT_EQ(source.error(), c.error);
    EXPECT_EQ(source.position(), c.position_after);
    if (!c.ok) {
      EXPECT_EQ(n, intern("before"));
    }
  }
  // The empty name.
  std::vector<uint8_t> zero = {0, 0};
  ExternalMemoryBuffer buffer(2, zero.data(), 2, false);
  MemorySource source(&buffer, false);
  InternedName n;
  ASSERT_TRUE(n.read(source));
  EXPECT_EQ(n, intern(""));
  EXPECT_EQ(n.length(), 1);
}

}  // namespace
}  // namespace VBase
