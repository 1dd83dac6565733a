#include "vornhalt/port/file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "vornhalt/testing/temp_dir.h"

namespace port {
namespace {

TEST(PortFileTest, OpenRefusals) {
  TempDir dir("port_file_test_");
  const FileDisposition dispositions[] = {
      FileDisposition::open_existing, FileDisposition::create_always, FileDisposition::open_always};
  for (const FileDisposition d : dispositions) {
    for (const bool read_write : {false, true}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(d) << " " << read_write);
      FileOpenMode mode;
      mode.read_write = read_write;
      mode.disposition = d;
      int error = 0;
      EXPECT_EQ(file_open(dir.path(), mode, error), -1);
      EXPECT_NE(error, 0);
      // Of the six combinations this one fails with EINVAL before the path is opened, so it never
      // gets as far as the directory check.
      if (d == FileDisposition::create_always && !read_write) {
        EXPECT_NE(system_error_text(error), "");  // emptying needs write access
      } else {
        EXPECT_EQ(error, kErrorIsDirectory);
      }
    }
  }
}

TEST(PortFileTest, WriteSpaceLimitsWritesAcrossCalls) {
  TempDir dir("port_file_test_");
  const std::string path = dir.path() + "/f";
  FileOpenMode mode;
  mode.read_write = true;
  mode.disposition = FileDisposition::create_always;
  int error = 0;
  const int fd = file_open(path, mode, error);
  ASSERT_GE(fd, 0) << error;
  // "abc" uses 3 of the 5 bytes, so only "de" of the next write gets through and the file holds
  // "abcde".
  TEST_set_write_space(5);
  uint32_t written = 0;
  EXPECT_TRUE(file_write(fd, "abc", 3, written, error));
  EXPECT_FALSE(file_write(fd, "defg", 4, written, error));
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(error, kErrorNoSpace);
  // The limit is process-wide and would otherwise also stop later writes.
  TEST_set_write_space(std::nullopt);
  EXPECT_TRUE(file_write(fd, "g", 1, written, error));
  uint64_t size = 0, at = 0;
  EXPECT_TRUE(file_size(fd, size, error));
  EXPECT_TRUE(file_position(fd, at, error));
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(at, 6u);
  // From offset 6, going back 4 gives offset 2, where "cdeg" starts in "abcdeg".
  EXPECT_TRUE(file_seek_relative(fd, -4, error));
  char back[4] = {};
  uint32_t got = 0;
  EXPECT_TRUE(file_read(fd, back, 4, got, error));
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(std::string(back, 4), "cdeg");
  file_close(fd);
}

}  // namespace
}  // namespace port
