#include "vornhalt/port/config_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "vornhalt/testing/temp_dir.h"

namespace port {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries parse(std::string_view text) {
  Entries out;
  // Copies both views into strings, because they point into a line buffer that is cleared after
  // the callback.
  parse_config_text(text, [&](std::string_view n, std::string_view v) { out.emplace_back(n, v); });
  return out;
}

TEST(ConfigFileTest, LineSyntax) {
  struct Case {
    // A std::string, since one case holds a NUL; its explicit length 15 keeps the text after it.
    std::string text;
    Entries expected;
  } cases[] = {
      {"  finder_timeout :  2.5  \n", {{"finder_timeout", "2.5"}}},
      {"#finder_timeout: 9\n", {}},
      {" #x: 1\n", {{"#x", "1"}}},
      {"a:b:c\n", {{"a", "b:c"}}},
      {"no colon here\n\n", {}},
      {"\tname\t:\tvalue with  inner  blanks\t\n", {{"name", "value with  inner  blanks"}}},
      {"a: 1\r\nb: 2\r\n", {{"a", "1"}, {"b", "2"}}},
      {"a: 1\rb: 2", {{"a", "1\rb: 2"}}},  // a lone CR is text
      {"last: no line end", {{"last", "no line end"}}},
      {"last: cr at the end\r", {{"last", "cr at the end\r"}}},  // no line end follows it
      {"a: 1\na: 2\n", {{"a", "1"}, {"a", "2"}}},
      {":only value\n", {{"", "only value"}}},
      {std::string("n: v\0tail\nm: w\n", 15), {{"n", "v"}, {"m", "w"}}},
      {"bin: \x01\xff\x80\n", {{"bin", "\x01\xff\x80"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.text;
}

TEST(ConfigFileTest, ReadingStopsAtAnOverlongLine) {
  // 3 + 1020 characters make exactly 1023, the limit.
  const std::string fits = "k: " + std::string(kMaxConfigLine - 3, 'x');
  // With the "\r" the buffer reaches 1024, which feed() allows; the "\r" is dropped before the
  // length is checked again.
  EXPECT_EQ(parse("a: 1\n" + fits + "\r\nb: 2\n").size(), 3u);
  // Also 1024, but with no "\r" to drop, so reading stops and "b" is lost too.
  EXPECT_EQ(parse("a: 1\n" + fits + "x\nb: 2\n"), (Entries{{"a", "1"}}));
  EXPECT_EQ(parse("a: 1\n" + fits + "x"), (Entries{{"a", "1"}}));
  // Far over the limit, so feed() stops before any line end is seen.
  EXPECT_EQ(parse(std::string(100000, '\0')), Entries{});
}

TEST(ConfigFileTest, FilesMissingDirectoriesAndEmpty) {
  int calls = 0;
  auto count = [&](std::string_view, std::string_view) { ++calls; };
  EXPECT_FALSE(read_config_file("/nonexistent/platform.conf", count));
  EXPECT_FALSE(read_config_file("/tmp", count));
  EXPECT_TRUE(read_config_file("/dev/null", count));
  EXPECT_EQ(calls, 0);

  TempDir dir("config_file_test_");
  std::string path = dir.path() + "/config_file_test.conf";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::string body = "x: 1\n";
  // About 16,900 bytes against a 4096-byte read buffer, so some lines arrive in two pieces.
  for (int i = 0; i < 2000; ++i) body += "n" + std::to_string(i) + ": v\n";  // spans reads
  std::fwrite(body.data(), 1, body.size(), f);
  std::fclose(f);
  EXPECT_TRUE(read_config_file(path, count));
  // The 2000 numbered lines plus "x"; the counter was still 0 before this read.
  EXPECT_EQ(calls, 2001);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace port
