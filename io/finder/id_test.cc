/*
 * Checks Ids at three levels: the text and wire forms against values worked out by hand,
 * IdGenerator with a host, time and process chosen by the test, and Id::unique() with its
 * process-wide generator. That generator is made once and keeps its host word, so the tests of
 * Id::unique() run in child processes, where the parameters are set first and the count starts at
 * 1.
 */
#include "vornhalt/io/finder/id.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vornhalt/port/process.h"
#include "vornhalt/testing/test_machine_file.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VIO {
namespace {

// The cases sit where the conversion could slip: the carry into a second digit (64 is "10"), a
// digit shared by two words, and the top digit. With all 160 bits set, 26 digits are full and the
// first has four bits left, 15, written "F".
TEST(IdTextTest, DigitsOfTheWholeNumber) {
  struct Case {
    Id id;
    std::string text;
  } cases[] = {
      {{}, std::string(27, '0')},
      {{0, 0, 0, 0, 1}, std::string(26, '0') + "1"},
      {{0, 0, 0, 0, 63}, std::string(26, '0') + "_"},
      {{0, 0, 0, 0, 64}, std::string(25, '0') + "10"},
      // Bit 32 (the lowest bit of `process`) sits in digit 5 from the right, bit 2.
      {{0, 0, 0, 1, 0}, std::string(21, '0') + "4" + std::string(5, '0')},
      // Bits 30..35 straddle `sequence` and `process`.
      {{0, 0, 0, 0xF, 0xC0000000}, std::string(21, '0') + "_" + std::string(5, '0')},
      // The top digit holds the high four bits of `host`.
      {{0xF0000000, 0, 0, 0, 0}, "F" + std::string(26, '0')},
      {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, "F" + std::string(26, '_')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(id_text(c.id), c.text) << c.text;
    EXPECT_EQ(id_text(c.id).size(), kIdTextLength);
  }
}

TEST(IdTest, NullAndEquality) {
  EXPECT_TRUE(Id{}.null());
  // Each Id has a different single word set, so null() or the comparison overlooking one field
  // would fail for that entry.
  const Id words[] = {
      {1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 0, 1}};
  for (const Id& a : words) {
    EXPECT_FALSE(a.null());
    EXPECT_NE(a, Id{});
    // Entries are equal exactly when they are the same element, which comparing addresses
    // expresses.
    for (const Id& b : words) EXPECT_EQ(a == b, &a == &b);
  }
}

TEST(IdWireTest, BracketedBigEndianWords) {
  // The twenty bytes are all different and ascending, so words or bytes in the wrong order cannot
  // pass.
  const Id id{0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10, 0x11121314};
  VType::DynamicMemoryBuffer buffer(8);
  VType::MemorySink sink(&buffer, false);
  ASSERT_TRUE(id.serialise(sink));
  std::vector<uint8_t> expected{0x5B};
  for (uint8_t b = 1; b <= 0x14; ++b) expected.push_back(b);
  expected.push_back(0x5D);
  EXPECT_EQ(std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.length()), expected);

  VType::MemorySource source(&buffer, false);
  Id back;
  ASSERT_TRUE(back.deserialise(source));
  EXPECT_EQ(back, id);
  // The closing bracket has been consumed too, so a value that follows an Id would be read from
  // the right place.
  EXPECT_TRUE(source.at_end());
}

TEST(IdWireTest, ShortOrUnframedInputFails) {
  const Id id{1, 2, 3, 4, 5};
  VType::DynamicMemoryBuffer buffer(8);
  VType::MemorySink sink(&buffer, false);
  ASSERT_TRUE(id.serialise(sink));
  const uint32_t full = buffer.length();
  // Tries each length from 0 to 21 of the 22 bytes. The last one has all five words and lacks only
  // the closing bracket, and must fail as well.
  for (uint32_t n = 0; n < full; ++n) {
    VType::ExternalMemoryBuffer part(n, buffer.data(), n, false);
    VType::MemorySource source(&part, false);
    Id back;
    EXPECT_FALSE(back.deserialise(source)) << n;
  }
  buffer.data()[full - 1] = 0x5C;  // not the closing bracket
  VType::MemorySource source(&buffer, false);
  Id back;
  EXPECT_FALSE(back.deserialise(source));
}

TEST(IdGeneratorTest, SerialHash) {
  EXPECT_EQ(IdGenerator::serial_hash(""), 0u);
  EXPECT_EQ(IdGenerator::serial_hash("A"), 65u);
  EXPECT_EQ(IdGenerator::serial_hash("AB"), 8711u);
  // Bytes above 0x7F count as negative; the arithmetic wraps.
  EXPECT_EQ(IdGenerator::serial_hash("\xff"), 0xFFFFFFFFu);
  // The first byte counts as -128, so the result is -17023, which wraps to 4294950273.
  EXPECT_EQ(IdGenerator::serial_hash("\x80\x01"), static_cast<uint32_t>(-128) * 133u + 1u);
}

uint32_t no_machine_word() { return 0; }
uint32_t machine_word_7() { return 7; }

TEST(IdGeneratorTest, HostWordFromSerialElseMachineElseFatal) {
  // The machine function here returns 0, which would be fatal if it were used; the result shows
  // that a serial takes precedence.
  EXPECT_EQ(IdGenerator::host_word("AB", &no_machine_word), 8711u);
  EXPECT_EQ(IdGenerator::host_word("", &machine_word_7), 7u);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(IdGenerator::host_word("", &no_machine_word), ::testing::ExitedWithCode(1),
              "fatal: Id::unique\\(\\) cannot get local IP address");
}

TEST(IdGeneratorTest, FixedWordsAndCountingSequence) {
  // The first factor is already a Time, so the product is computed in that type and not in int,
  // where it would overflow.
  const VThread::Time start = VThread::Time{1'700'000'000} * 1'000'000'000 + 123'456'789;
  IdGenerator gen(0x0100007F, start, 4242);
  const Id first = gen.next();
  EXPECT_EQ(first, (Id{0x0100007F, 1'700'000'000, 123'456'789, 4242, 1}));
  EXPECT_EQ(gen.next().sequence, 2u);
}

TEST(IdGeneratorTest, ConcurrentIdsAreDistinct) {
  IdGenerator gen(1, 0, 1);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  // Sized before the threads start, and each thread appends to its own element, so the vectors
  // need no lock; next() is the only thing contended.
  std::vector<std::vector<uint32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) seen[t].push_back(gen.next().sequence);
    });
  for (auto& th : threads) th.join();
  std::set<uint32_t> all;
  for (const auto& s : seen) all.insert(s.begin(), s.end());
  // 8000 different values with lowest 1 and highest 8000 leave no gap: no number was given twice
  // or skipped.
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), uint32_t{kThreads * kPerThread});
}

// In a fresh process: the first Id takes its host word from platform_serial.
int unique_with_serial() {
  // Must come before the first Id::unique(), which reads the serial once for the life of the
  // process.
  port::TestMachineFile config("platform_serial: AB\n");
  if (!config.ok()) return 2;
  const Id a = Id::unique();
  const Id b = Id::unique();
  // 8711 is serial_hash("AB"), as SerialHash checks. The different exit codes show which part of
  // the Id was wrong.
  if (a.host != 8711 || a.process != port::process_id()) return 3;
  if (a.sequence != 1 || b.sequence != 2) return 4;
  if (a.seconds != b.seconds || a.nanoseconds != b.nanoseconds || a.nanoseconds >= 1'000'000'000)
    return 5;
  if (a.seconds == 0) return 6;
  return 0;
}

TEST(IdUniqueTest, HostWordFromSerial) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(unique_with_serial()), ::testing::ExitedWithCode(0), "");
}

// Without a serial the host word is this machine's address, which every machine with
// an interface has (loopback included).
int unique_without_serial() {
  // An empty configuration sets no serial, which sends the generator to the machine's address.
  port::TestMachineFile config("");
  return config.ok() && Id::unique().host != 0 ? 0 : 2;
}

TEST(IdUniqueTest, HostWordWithoutSerialIsNotZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(unique_without_serial()), ::testing::ExitedWithCode(0), "");
}

TEST(ClientDescriptionTest, NamesTheProcess) {
  const std::string expected = "unknown client (pid:" + std::to_string(port::process_id()) + ")";
  EXPECT_EQ(client_description(), expected);
  // The same address both times: the text is made once, and callers may keep the reference.
  EXPECT_EQ(&client_description(), &client_description());
}

}  // namespace
}  // namespace VIO
