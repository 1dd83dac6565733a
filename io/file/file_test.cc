/*
 * Checks File, FileSink and FileSource on real files in a temporary folder, comparing return
 * values, logical position and size, bytes on disk and monitor lines. The fixture empties the
 * shared line collector before each test, and tests empty it again right before a step whose log
 * lines they count. Model replays scripted and random steps against a string in memory, which
 * exposes lost, doubled or misplaced bytes at the buffer's edges. Other tests change the
 * surroundings through hooks that outlast a single File (disk space, clock, health events, buffer
 * release), so these have to be undone afterwards.
 */
#include "vornhalt/io/file/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "vornhalt/io/file/memory_set.h"
#include "vornhalt/io/health/health_channel.h"
#include "vornhalt/port/env.h"
#include "vornhalt/port/executable_path.h"
#include "vornhalt/port/file.h"
#include "vornhalt/port/identity.h"
#include "vornhalt/testing/subprocess.h"
#include "vornhalt/testing/temp_dir.h"
#include "vornhalt/thread/clock.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/util/monitor_output.h"
#include "vornhalt/util/monitor_registry.h"

namespace VIO {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Collects the lines of "file" and "warning" as "channel: line". Once switched on a
// channel stays on, so one collector serves the whole program.
class Lines : public VUtil::MonitorOutput {
 public:
  ~Lines() override { detach(); }
  Lines() { VUtil::MonitorRegistry::instance().enable("file"); }
  void write_line(std::string_view channel, std::string_view line) override {
    all.push_back(std::string(channel) + ": " + std::string(line));
  }
  bool claims_channel(std::string_view channel) override {
    return channel == "file" || channel == "warning";
  }
  // Hands over the lines and leaves the list empty, so the next call returns only what was logged
  // in between.
  std::vector<std::string> take() { return std::exchange(all, {}); }
  std::vector<std::string> all;
};

Lines& lines() {
  static Lines* l = new Lines;  // never destroyed: outputs outlive the tests
  return *l;
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Uses the first line about an opened file; the 8 skipped characters are the length of " handle ".
// Gives "?" when no file was opened, which the callers then fail on.
std::string handle_of(const std::vector<std::string>& log) {
  for (const std::string& l : log) {
    const auto at = l.find(" handle ");
    if (l.starts_with("file: Opened file ") && at != std::string::npos) return l.substr(at + 8);
  }
  return "?";
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { lines().take(); }
  // Lifts the disk limit even when a fatal assertion left the test early; otherwise later tests
  // would write to a full disk.
  void TearDown() override { port::TEST_set_write_space(std::nullopt); }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  port::TempDir dir_{"file_test_"};
};

// Runs the 16 combinations of the four flags, each unlocked and locked, which makes 32 files.
TEST_F(FileTest, OpenModes) {
  struct Case {
    bool exists, create, readonly, truncate;
    int32_t error;  // 0: opened
    const char* content;
    bool writable;
  };
  const Case cases[] = {
      // A missing file opens only with create; read-only or truncate do not matter.
      {false, false, false, false, File::kCannotOpenError, "", false},
      {false, false, false, true, File::kCannotOpenError, "", false},
      {false, false, true, false, File::kCannotOpenError, "", false},
      {false, false, true, true, File::kCannotOpenError, "", false},
      {false, true, false, false, 0, "", true},
      {false, true, false, true, 0, "", true},
      {false, true, true, false, 0, "", false},
      {false, true, true, true, 0, "", false},
      // An existing file is emptied only by create and truncate without read-only.
      {true, false, false, false, 0, "abc", true},
      {true, false, false, true, 0, "abc", true},
      {true, false, true, false, 0, "abc", false},
      {true, false, true, true, 0, "abc", false},
      {true, true, false, false, 0, "abc", true},
      {true, true, false, true, 0, "", true},
      {true, true, true, false, 0, "abc", false},
      {true, true, true, true, 0, "abc", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const bool locked : {false, true}) {
      const std::string p = path("mode" + std::to_string(n++));
      SCOPED_TRACE(::testing::Message()
                   << "exists " << c.exists << " locked " << locked << " create " << c.create
                   << " readonly " << c.readonly << " truncate " << c.truncate);
      if (c.exists) port::set_file_contents(p, "abc");
      {
        File f(p, locked, c.create, c.readonly, c.truncate);
        EXPECT_EQ(f.error(), c.error) << f.error_text();
        EXPECT_EQ(f.is_open(), c.error == 0);
        if (c.error != 0) {
          // An open without create must not leave an empty file behind.
          EXPECT_FALSE(std::filesystem::exists(p));
          continue;
        }
        EXPECT_EQ(f.size(), std::string(c.content).size());
        std::string back(f.size(), '\0');
        uint32_t got = 0;
        // Reads to the end, which puts the Z after the old contents; in an empty file this is a
        // read of 0 bytes, which succeeds.
        EXPECT_TRUE(f.read(back.data(), f.size(), got));
        EXPECT_EQ(back, c.content);
        uint32_t written = 0;
        EXPECT_EQ(f.write("Z", 1, written), c.writable);
        EXPECT_EQ(f.error(), c.writable ? 0 : File::kWriteError);
      }
      // Looked at after the File is gone, since the Z sits in the buffer until the destructor
      // flushes it.
      EXPECT_EQ(port::file_contents(p), std::string(c.content) + (c.writable ? "Z" : ""));
      // Creation with readonly asks for mode 0444, and the process mask can only take bits away,
      // so the owner's write bit must be missing.
      if (!c.exists && c.readonly) {
        EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::owner_write,
                  std::filesystem::perms::none);
      }
    }
  }
}

TEST_F(FileTest, OpeningAndClosingAreLogged) {
  const std::string p = path("log");
  { File f(p, true, true, false, true); }
  { File f(p, false, false, true, false); }
  { File f(path("missing"), false, false, false, false); }
  { File f(path("no/such/folder"), false, true, false, false); }
  const auto log = lines().take();
  ASSERT_EQ(log.size(), 10u);
  const std::string h = handle_of(log);
  EXPECT_THAT(h, MatchesRegex("0x[0-9a-f]+"));
  EXPECT_EQ(log[0], "file: Creating file " + p + " locked create read/write truncate");
  EXPECT_EQ(log[1], "file: Opened file " + p + " handle " + h);
  EXPECT_EQ(log[2], "file: " + h + ": closing file");
  EXPECT_EQ(log[3], "file: Creating file " + p + " unlocked existing readonly keepdata");
  EXPECT_EQ(log[7], "file: Cannot open " + path("missing"));
  EXPECT_EQ(log[9], "file: Cannot create " + path("no/such/folder"));
}

TEST_F(FileTest, BadFiles) {
  // A directory, a missing folder, and a file of 4 GiB (positions are 32-bit).
  const std::string big = path("big");
  port::set_file_contents(big, "");
  // 2^32 is one byte more than the largest size File accepts.
  std::filesystem::resize_file(big, uint64_t{1} << 32);
  struct Case {
    std::string name;
    bool create;
    int32_t error;
    const char* text;
  };
  const Case cases[] = {
      {dir_.path(), false, File::kCannotOpenError, "CannotOpenError"},
      {dir_.path(), true, File::kCannotCreateError, "CannotCreateError"},
      {path("none/x"), true, File::kCannotCreateError, "CannotCreateError"},
      {path("none/x"), false, File::kCannotOpenError, "CannotOpenError"},
      {big, false, File::kCannotOpenError, "CannotOpenError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool readonly : {false, true}) {
      File f(c.name, false, c.create, readonly, false);
      EXPECT_EQ(f.error(), c.error);
      EXPECT_EQ(f.error_text(), c.text);
      // Starts at 7 so that the 0 expected below shows the failed read has set it.
      uint32_t n = 7;
      char b[4] = {};
      EXPECT_FALSE(f.read(b, 4, n));
      EXPECT_EQ(n, 0u);
      EXPECT_FALSE(f.write(b, 4, n));
      EXPECT_EQ(f.size(), 0u);
      EXPECT_EQ(f.position(), 0u);
      EXPECT_TRUE(f.at_end());
      EXPECT_FALSE(f.flush());
    }
  }
  EXPECT_EQ(std::filesystem::file_size(big), uint64_t{1} << 32);
}

TEST_F(FileTest, NoPermission) {
  if (port::current_user_id() == 0) GTEST_SKIP() << "the superuser may open any file";
  const std::string p = path("closed");
  port::set_file_contents(p, "secret");
  std::filesystem::permissions(p, std::filesystem::perms::none);
  for (const bool create : {false, true}) {
    File f(p, false, create, true, false);
    EXPECT_EQ(f.error(), create ? File::kCannotCreateError : File::kCannotOpenError);
  }
}

TEST_F(FileTest, ErrorTexts) {
  const char* texts[] = {"[NoError]",         "ReadError",       "WriteError",
                         "CannotCreateError", "CannotOpenError", "CannotLockError",
                         "[InvalidErrorCode]"};
  // Codes 0 and 6 have no case in File::error_text and reach the base class's texts.
  for (int32_t code = 0; code <= 6; ++code) {
    File f(path("texts"), false, true, false, false);
    f.set_error(code);
    EXPECT_EQ(f.error_text(), texts[code]);
  }
}

// Runs a script of reads and writes against the file and a model of its bytes: after
// every step the logical position and size must match, and at the end (and after each
// explicit flush) the disk must hold what the model holds.
class Model {
 public:
  Model(const std::string& file_path, const std::string& initial)
      : path_(file_path), bytes_(initial) {
    port::set_file_contents(path_, initial);
    file_ = std::make_unique<File>(path_, false, false, false, false);
  }

  void read(uint32_t n) {
    SCOPED_TRACE(::testing::Message() << "read " << n << " at " << pos_);
    // A read past the end would set the deferred error and make the later reads and writes fail,
    // so scripts must stay within the model.
    ASSERT_LE(pos_ + n, bytes_.size());
    std::string out(n, '\0');
    uint32_t got = 0;
    ASSERT_TRUE(file_->read(out.data(), n, got));
    ASSERT_EQ(got, n);
    ASSERT_EQ(out, bytes_.substr(pos_, n));
    pos_ += n;
    check();
  }

  void write(uint32_t n) {
    SCOPED_TRACE(::testing::Message() << "write " << n << " at " << pos_);
    // Each write gets a new seed, so bytes from an earlier write left in the wrong place do not
    // pass for the right ones.
    const std::string data = random_bytes(n, ++seed_);
    uint32_t written = 0;
    ASSERT_TRUE(file_->write(data.data(), n, written));
    ASSERT_EQ(written, n);
    if (bytes_.size() < pos_ + n) bytes_.resize(pos_ + n);
    bytes_.replace(pos_, n, data);
    pos_ += n;
    check();
  }

  void flush() {
    ASSERT_TRUE(file_->flush());
    check();
    ASSERT_EQ(port::file_contents(path_), bytes_);
  }

  void close() {
    // The destructor has to flush what is pending before the disk is compared.
    file_.reset();
    ASSERT_EQ(port::file_contents(path_), bytes_);
  }

  File& file() { return *file_; }
  size_t pos() const { return pos_; }
  size_t size() const { return bytes_.size(); }

 private:
  // Runs after every step, often with bytes still in the buffer, so it tests the arithmetic of
  // position() and size() and not just the disk.
  void check() {
    ASSERT_EQ(file_->error(), 0);
    ASSERT_EQ(file_->position(), pos_);
    ASSERT_EQ(file_->size(), bytes_.size());
    ASSERT_EQ(file_->at_end(), pos_ == bytes_.size());
  }

  std::string path_;
  std::string bytes_;
  size_t pos_ = 0;
  uint32_t seed_ = 0;
  std::unique_ptr<File> file_;
};

// Steps are a letter and a count, parted by spaces: "r10 w5 f" reads 10, writes 5 and flushes.
// Reads and writes go on from the current position, as nothing here seeks.
void run_script(Model& m, const std::string& script) {
  std::istringstream in(script);
  std::string step;
  while (in >> step) {
    const uint32_t n = step.size() > 1 ? static_cast<uint32_t>(std::stoul(step.substr(1))) : 0;
    switch (step[0]) {
      case 'r':
        m.read(n);
        break;
      case 'w':
        m.write(n);
        break;
      case 'f':
        m.flush();
        break;
    }
    // A fatal assertion returns only from the Model method it is in, so the loop has to stop
    // itself.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// In "r8191 w1 r8192 w8193 r1" the first read leaves 1 of 8,192 bytes unread, which the write
// gives back by seeking; the next read writes out that 1 byte and refills; 8,193 goes straight to
// disk; the last read starts from an empty buffer.
TEST_F(FileTest, ReadsAndWritesAroundTheBufferSize) {
  const char* scripts[] = {
      // Read-ahead given back before a write: the write lands after the bytes read.
      "r10 w5",
      "r8191 w1 r8192 w8193 r1",
      "r8192 w8192 r8193 w8191 f r1",
      "r8193 w1 w8191 r10 w8190 w1 w1",
      "w8000 w500 f w9000 r100",
      "w8191 w1 r8191 w8192 w8193 r8193",
      "r100000 w70000 r1 w3 f w20000 r2000",
      "w1 w1 w1 r1 w8191 f r8191 w8192",
  };
  int n = 0;
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    // 200,000 bytes cover the script that moves farthest, 192,004 bytes, so no read meets the end.
    Model m(path("script" + std::to_string(n)), random_bytes(200000, 1000 + n));
    ++n;
    run_script(m, script);
    if (HasFatalFailure()) return;
    m.close();
  }
}

TEST_F(FileTest, RandomMixOfReadsAndWrites) {
  const uint32_t sizes[] = {1, 3, 4, 100, 4096, 8191, 8192, 8193, 20000, 70000};
  std::mt19937 rng(7);
  Model m(path("random"), random_bytes(150000, 99));
  for (int step = 0; step < 300; ++step) {
    const uint32_t n = sizes[rng() % std::size(sizes)];
    const unsigned what = rng() % 9;
    // Of the nine values, 0 to 3 read, 8 flushes and 4 to 7 write. A read that would pass the end
    // becomes a write, so the file can grow once the position nears its end.
    if (what < 4 && m.pos() + n <= m.size()) {
      m.read(n);
    } else if (what == 8) {
      m.flush();
    } else {
      m.write(n);
    }
    if (HasFatalFailure()) return;
  }
  m.close();
}

TEST_F(FileTest, BufferingAsSeenOnDisk) {
  const std::string p = path("buffering");
  File f(p, false, true, false, true);
  uint32_t w = 0;
  EXPECT_TRUE(f.at_end());
  ASSERT_TRUE(f.write("abc", 3, w));
  EXPECT_EQ(f.size(), 3u);
  EXPECT_EQ(f.position(), 3u);
  EXPECT_TRUE(f.at_end());
  EXPECT_EQ(port::file_contents(p), "");  // still buffered

  // 8,000 and then 500 more: the buffer goes out before the 500 are taken in.
  const std::string a = random_bytes(7997, 1);
  const std::string b = random_bytes(500, 2);
  // 3 + 7,997 = 8,000 stays under 8,192, so nothing reaches the disk yet; 500 more would make
  // 8,500.
  ASSERT_TRUE(f.write(a.data(), 7997, w));
  EXPECT_EQ(port::file_contents(p), "");
  lines().take();
  ASSERT_TRUE(f.write(b.data(), 500, w));
  EXPECT_EQ(port::file_contents(p), "abc" + a);
  auto log = lines().take();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], MatchesRegex("file: " + p + " \\(0x[0-9a-f]+\\): wrote 8000 bytes"));

  // 9,000 at once: the 500 first, then the 9,000 straight to the disk.
  const std::string c = random_bytes(9000, 3);
  ASSERT_TRUE(f.write(c.data(), 9000, w));
  EXPECT_EQ(w, 9000u);
  EXPECT_EQ(port::file_contents(p), "abc" + a + b + c);
  log = lines().take();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_THAT(log[0], HasSubstr("): wrote 500 bytes"));
  EXPECT_THAT(log[1], HasSubstr("): writing 9000 bytes"));
  EXPECT_THAT(log[2], HasSubstr("): written 9000 bytes"));
}

TEST_F(FileTest, ReadingPastTheEnd) {
  const std::string p = path("short");
  port::set_file_contents(p, "0123456789");
  // 11 is filled through the buffer and 20,000 is read straight into the caller's memory; both get
  // 10 bytes, then a read that returns 0, which logs one line.
  for (const uint32_t want : {11u, 20000u}) {
    SCOPED_TRACE(want);
    File f(p, false, false, true, false);
    lines().take();
    std::string out(want, '\0');
    uint32_t got = 0;
    EXPECT_FALSE(f.read(out.data(), want, got));
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(out.substr(0, 10), "0123456789");
    EXPECT_EQ(f.error(), File::kReadError);
    EXPECT_EQ(f.error_text(), "ReadError");
    const auto log = lines().take();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0], MatchesRegex("file: " + p + " \\(0x[0-9a-f]+\\): read eof"));
    // The error stays: nothing more is read.
    EXPECT_FALSE(f.read(out.data(), 1, got));
    EXPECT_EQ(got, 0u);
  }
}

TEST_F(FileTest, SinkAndSourceRoundTrip) {
  const std::string p = path("values");
  const std::string long_text(20000, 'x');
  {
    // The sink owns the File, so the end of this block destroys it and brings the buffered bytes
    // to disk for the check below.
    FileSink sink(new File(p, true, true, false, true), true);
    sink.put_begin();
    sink.put_int32(-5);
    sink.put_string("hello");
    sink.put_double(2.5);
    sink.put_string(long_text);
    sink.put_end();
    EXPECT_TRUE(sink.ok());
  }
  // '[' (1), -5 as FF FF FF FB (4), the length 5 (4) and hello (5) make 14 bytes. The next four
  // are the first half of 2.5, all zero because its nonzero bytes, 40 04, lie in the high half,
  // which follows. The counts passed to std::string keep the zero bytes in.
  EXPECT_EQ(port::file_contents(p).substr(0, 18),
            std::string("[\xFF\xFF\xFF\xFB\0\0\0\x05hello", 14) + std::string("\0\0\0\0", 4));
  File file(p, true, false, true, false);
  FileSource source(&file, false);
  // Marker, integer, string with its 4-byte length, double, long string, marker: 20,027 bytes,
  // counted from the file although none has been read ahead.
  EXPECT_EQ(source.available(), 1 + 4 + 9 + 8 + 4 + 20000 + 1u);
  int32_t i = 0;
  std::string s, t;
  double d = 0;
  EXPECT_TRUE(source.expect_begin());
  EXPECT_TRUE(source.get_int32(i));
  EXPECT_TRUE(source.get_string(s));
  EXPECT_TRUE(source.get_double(d));
  EXPECT_EQ(source.available(), 4 + 20000 + 1u);
  EXPECT_TRUE(source.get_string(t));
  EXPECT_FALSE(source.at_end());
  EXPECT_TRUE(source.expect_end());
  EXPECT_TRUE(source.at_end());
  EXPECT_EQ(source.available(), 0u);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(s, "hello");
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(t, long_text);
  uint8_t extra = 0;
  // At the end of the file both layers fail: File records its own read error and the source
  // records one of its own.
  EXPECT_FALSE(source.get_uint8(extra));
  EXPECT_EQ(source.error(), VType::Source::kReadError);
  EXPECT_EQ(file.error(), File::kReadError);
}

// What the buffers of closed files held when they were freed.
struct Released {
  static void observe(const uint8_t* block, std::size_t size) {
    blocks.emplace_back(reinterpret_cast<const char*>(block), size);
  }
  static inline std::vector<std::string> blocks;
};

// Bytes that went through a file (the credentials file's pair, say) do not stay behind
// in freed memory: the buffer is wiped before it is freed, after writing and after
// reading.
TEST_F(FileTest, TheBufferIsWipedBeforeItIsFreed) {
  const std::string p = path("secret");
  const std::string secret = "user-and-stored-form";
  Released::blocks.clear();
  // Set before the first File exists and taken away before the checks, so exactly the two buffers
  // in between are recorded.
  SetMemoryBuffer::TEST_set_release_observer(&Released::observe);
  {
    FileSink sink(new File(p, true, true, false, true), true);
    sink.put_string(secret);
  }
  {
    FileSource source(new File(p, true, false, true, false), true);
    std::string back;
    EXPECT_TRUE(source.get_string(back));
    EXPECT_EQ(back, secret);
  }
  SetMemoryBuffer::TEST_set_release_observer(nullptr);
  ASSERT_EQ(Released::blocks.size(), 2u);
  for (const std::string& block : Released::blocks) {
    EXPECT_EQ(block.size(), File::kBufferSize);
    EXPECT_EQ(block, std::string(block.size(), '\0'));
  }
}

TEST_F(FileTest, SinkOnAFileThatDidNotOpen) {
  FileSink sink(new File(path("no/folder"), false, true, false, true), true);
  EXPECT_FALSE(sink.put_uint32(1));
  EXPECT_EQ(sink.error(), VType::Sink::kWriteFailed);
  FileSource source(new File(path("missing"), false, false, true, false), true);
  uint32_t v = 0;
  EXPECT_TRUE(source.at_end());
  EXPECT_EQ(source.available(), 0u);
  EXPECT_FALSE(source.get_uint32(v));
  EXPECT_EQ(source.error(), VType::Source::kReadError);
}

TEST_F(FileTest, FullDiskLosesNothingReportedWritten) {
  const std::string p = path("full");
  const std::string a = random_bytes(8000, 1);
  const std::string b = random_bytes(8000, 2);
  const std::string c = random_bytes(8000, 3);
  {
    File f(p, false, true, false, true);
    uint32_t w = 0;
    // Room for a (8,000 bytes) and 2,000 bytes of b; the limit applies to the writes from here on.
    port::TEST_set_write_space(10000);
    ASSERT_TRUE(f.write(a.data(), 8000, w));
    ASSERT_TRUE(f.write(b.data(), 8000, w));  // a goes out; b is buffered
    lines().take();
    // The flush for c gets 2,000 bytes of b onto the disk, then the disk is full.
    EXPECT_FALSE(f.write(c.data(), 8000, w));
    EXPECT_EQ(f.error(), File::kWriteError);
    EXPECT_EQ(f.error_text(), "WriteError");
    const auto log = lines().take();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0], MatchesRegex("file: " + p + " \\(0x[0-9a-f]+\\): write error"));
    EXPECT_EQ(port::file_contents(p), a + b.substr(0, 2000));
    // flush() tries again in spite of the error, and fails because there is still no space.
    EXPECT_FALSE(f.flush());
    // Space again: the rest of b follows where it belongs.
    port::TEST_set_write_space(std::nullopt);
    // The 6,000 bytes left follow at 10,000, which gives 16,000. None of c was taken, so it
    // appears nowhere.
    EXPECT_TRUE(f.flush());
    EXPECT_EQ(f.size(), 16000u);
  }
  EXPECT_EQ(port::file_contents(p), a + b);

  // Through a sink, with a direct write: the sink fails and keeps its error.
  port::TEST_set_write_space(100);
  {
    FileSink sink(new File(p, false, true, false, true), true);
    // 9,000 bytes bypass the buffer; 100 reach the disk before it is full, and the sink refuses
    // the next byte without asking the file.
    EXPECT_FALSE(sink.put_bytes(9000, c.data()));
    EXPECT_FALSE(sink.put_uint8(1));
    EXPECT_EQ(sink.error(), VType::Sink::kWriteFailed);
    uint32_t w = 0;
    EXPECT_FALSE(static_cast<File*>(sink.target())->write("x", 1, w));
  }
  EXPECT_EQ(port::file_contents(p), c.substr(0, 100));
}

TEST_F(FileTest, TruncatedUnderneath) {
  const std::string p = path("cut");
  const std::string bytes = random_bytes(20000, 5);
  port::set_file_contents(p, bytes);
  {
    File f(p, false, false, true, false);
    FileSource source(&f, false);
    std::string out(100, '\0');
    ASSERT_TRUE(source.get_bytes(100, out.data()));
    // 100 of the 8,192 bytes read ahead have been used, so the cut file is shorter than the
    // position: 50 against 100.
    std::filesystem::resize_file(p, 50);
    EXPECT_EQ(f.position(), 100u);
    EXPECT_EQ(f.size(), 50u);
    EXPECT_TRUE(f.at_end());
    EXPECT_EQ(source.available(), 0u);
    // What was read ahead is delivered, then the end comes early.
    std::string more(9000, '\0');
    uint32_t got = 0;
    // 8,092 bytes come from the buffer; the refill for the last 908 returns nothing.
    EXPECT_FALSE(f.read(more.data(), 9000, got));
    EXPECT_EQ(got, 8092u);
    EXPECT_EQ(more.substr(0, got), bytes.substr(100, got));
    EXPECT_EQ(f.error(), File::kReadError);
  }
  {
    // Write-behind pending when the file is cut: it still lands where it was written.
    File f(p, false, true, false, true);
    const std::string head = random_bytes(9000, 6);
    uint32_t w = 0;
    ASSERT_TRUE(f.write(head.data(), 9000, w));
    // The 9,000 bytes went straight to disk, so just these 4 are pending, at 9,000.
    ASSERT_TRUE(f.write("tail", 4, w));
    std::filesystem::resize_file(p, 0);
    EXPECT_EQ(f.size(), 9004u);
    EXPECT_EQ(f.position(), 9004u);
    EXPECT_TRUE(f.at_end());
  }
  // The cut leaves the disk pointer at 9,000; writing there makes the gap before it read as zeros.
  EXPECT_EQ(port::file_contents(p), std::string(9000, '\0') + "tail");
}

// The child side of the lock test: holds the file named in the environment.
TEST(FileLockChild, Hold) {
  const auto target = port::get_env("VIO_FILE_TEST_HOLD");
  if (!target) GTEST_SKIP() << "run by FileTest.LockedFiles";
  File f(*target, true, false, false, false);
  std::fprintf(stderr, f.is_open() ? "held\n" : "not held\n");
  std::fflush(stderr);
  // Holds the lock for about 20 seconds at most (200 times 0.1), so a child whose parent has gone
  // ends by itself.
  for (int i = 0; i < 200 && f.is_open(); ++i) VThread::sleep(VThread::from_seconds(0.1));
}

TEST_F(FileTest, LockedFiles) {
  const std::string p = path("locked");
  port::set_file_contents(p, "keep me");
  auto refused = [&](const char* who) {
    SCOPED_TRACE(who);
    // Whatever the mode, the file is not opened, and a truncating open leaves it alone.
    for (const bool locked : {true, false}) {
      File existing(p, locked, false, false, false);
      EXPECT_EQ(existing.error(), File::kCannotOpenError);
      File created(p, locked, true, false, true);
      EXPECT_EQ(created.error(), File::kCannotCreateError);
    }
    EXPECT_EQ(port::file_contents(p), "keep me");
  };
  {
    File holder(p, true, false, false, false);
    ASSERT_TRUE(holder.is_open());
    refused("same process");
  }
  {
    // Unlocked opens share the file with each other, not with a locked one.
    File a(p, false, false, true, false);
    File b(p, false, false, false, false);
    EXPECT_TRUE(a.is_open());
    EXPECT_TRUE(b.is_open());
    // Asking for the lock fails while a and b are open, though neither of them is locked.
    File c(p, true, false, false, false);
    EXPECT_EQ(c.error(), File::kCannotOpenError);
  }
  // Runs this same program again with just the holding test, after the block above has let its own
  // files go.
  auto child = port::Subprocess::start(
      {port::executable_path(), "--gtest_filter=FileLockChild.Hold"}, {{"VIO_FILE_TEST_HOLD", p}});
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->read_stderr_until(
      [](std::string_view text) { return text.find("held\n") != std::string_view::npos; }, 30))
      << child->stderr_text();
  // The wait above also matches "not held", so that answer has to be ruled out here.
  ASSERT_THAT(child->stderr_text(), Not(HasSubstr("not held")));
  refused("other process");
  child->kill();
  // The lock ends with the killed process. Now the truncating open goes through and empties the
  // file.
  File after(p, true, true, false, true);
  EXPECT_TRUE(after.is_open());
  EXPECT_EQ(after.size(), 0u);
}

// A clock that moves on by `step` nanoseconds at every reading of the time of day.
class SteppingClock : public VThread::ClockSource {
 public:
  // Returns the time in units of 100 ns and then moves on, so two readings in a row differ by
  // exactly one step.
  uint64_t file_time() override {
    const uint64_t t = now_ / 100;
    now_ += step;
    return t;
  }
  int64_t counter_frequency() override { return 1000000000; }
  int64_t counter() override { return static_cast<int64_t>(now_); }
  // Moves the time on without waiting, so code that sleeps returns at once.
  void sleep_ms(uint32_t ms) override { now_ += uint64_t{ms} * 1000000; }
  void skip(uint64_t ns) { now_ += ns; }
  uint64_t step = 0;

 private:
  uint64_t now_ = 133500000000000000ull * 100;  // some day in 2024, as a file time in ns
};

std::vector<std::vector<uint8_t>> health_events;

void keep_health_event(std::span<const uint8_t> datagram) {
  health_events.emplace_back(datagram.begin(), datagram.end());
}

TEST_F(FileTest, WritesToDiskAreTimed) {
  SteppingClock clock;
  // The process clock and the health channel go back to normal however the test ends.
  struct Hooks {
    explicit Hooks(SteppingClock& c) {
      VThread::TEST_set_clock_source(&c);
      TEST_set_health_send_hook(&keep_health_event);
      health_events.clear();
    }
    // hooks is built after the clock and destroyed before it, so the process clock is not left
    // pointing at a dead object; the File below closes earlier still.
    ~Hooks() {
      TEST_set_health_send_hook(nullptr);
      VThread::TEST_set_clock_source(nullptr);
    }
  } hooks(clock);
  const std::string p = path("slow");
  const std::string block(8191, 'b');
  std::vector<std::string> warnings;
  {
    File f(p, false, true, false, true);
    const std::string h = handle_of(lines().take());
    ASSERT_NE(h, "?");
    // The file log shows the handle in hex and the latency reports show it in decimal.
    const int fd = static_cast<int>(std::stol(h, nullptr, 16));
    uint32_t w = 0;
    // Each flush of the buffer is one timed write, taking one step of the clock.
    auto flush_taking = [&](uint64_t ms) {
      clock.step = ms * 1000000;
      // The first call buffers 8,191 bytes, and the "!" that makes 8,192 sends them out. Later
      // calls that find that "!" still pending drain it first, and their own "!" then drains the
      // 8,191.
      ASSERT_TRUE(f.write(block.data(), 8191, w));
      ASSERT_TRUE(f.write("!", 1, w));
      // Outside these writes the clock stands still, so nothing else adds to a latency.
      clock.step = 0;
    };
    flush_taking(1);  // the buffer was empty: nothing timed yet
    flush_taking(150);
    flush_taking(200);
    flush_taking(2000);
    // Writes straight to the disk are not timed.
    ASSERT_TRUE(f.flush());
    // Nothing is pending after the flush, so the 5 seconds could fall on the direct write alone;
    // the highest latency reported below stays 2,000.
    clock.step = 5000 * 1000000ull;
    ASSERT_TRUE(f.write(std::string(9000, 'd').data(), 9000, w));
    clock.step = 0;
    // 300 seconds go by without a write; the timed ones that follow bring the periodic report.
    clock.skip(300ull * 1000000000);
    flush_taking(1);
    flush_taking(1);
    for (const std::string& l : lines().take()) {
      if (l.starts_with("warning: ")) warnings.push_back(l);
    }
    const std::string tail = " milliseconds doing WriteFile (handle: " + std::to_string(fd) + ").";
    // 150 and 2,000 are reported at once, 200 is not; the third line is the periodic one.
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], "warning: immediate disk write latency report for '" + p +
                               "': detected latency of 150" + tail);
    EXPECT_EQ(warnings[1], "warning: immediate disk write latency report for '" + p +
                               "': detected latency of 2000" + tail);
    // The timed steps add a few seconds to the 300 skipped, so the last digit is left open.
    EXPECT_THAT(warnings[2],
                MatchesRegex("warning: periodic disk write latency report for '" + p +
                             "': highest latency was 2000 milliseconds doing WriteFile in the "
                             "last 30[0-9] seconds \\(handle: " +
                             std::to_string(fd) + "\\)\\."));
  }
  // The periodic report is also a health event naming the file and the operation.
  ASSERT_EQ(health_events.size(), 1u);
  const std::string event(health_events[0].begin(), health_events[0].end());
  EXPECT_THAT(event, HasSubstr(p));
  EXPECT_THAT(event, HasSubstr("WriteFile"));
}

}  // namespace
}  // namespace VIO
