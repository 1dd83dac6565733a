// Runs the example service as a child process beside the platform peer (which serves
// the inheritance database it registers with), both in a private network namespace of
// their own, and compares the program's whole standard error with what it must print
// with the default channels: the banner, one line per argument, then the configuration
// file's lines (or "NO CONFIG FILE SET"). The program then idles for ever, so each test
// reads until the expected text is complete (bounded wait), checks that nothing more
// comes and that the program is still running, and kills it (which ends the peer).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vornhalt/testing/subprocess.h"

namespace {

namespace fs = std::filesystem;

constexpr double kOutputTimeoutSeconds = 30.0;  // generous: sanitizer builds start slowly
constexpr double kQuietSeconds = 0.3;

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unique per run, so that builds testing side by side do not share files.
    std::random_device random;
    dir_ = fs::temp_directory_path() /
           ("config_example_test_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(random()) + std::to_string(random()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_ / "locked", fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }

  std::string write_file(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  // What the program prints for these arguments (argv[0] excluded) before it idles;
  // file_lines are the lines it must echo from the file named by argument index 3.
  static std::string expected(const std::vector<std::string>& args,
                              const std::vector<std::string>& file_lines) {
    std::vector<std::string> argv = {VT_CONFIG_EXAMPLE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string text = "warning: EXAMPLE CONFIGURATION SERVICE\n";
    for (size_t i = 0; i < argv.size(); ++i) {
      text += "warning: argv[" + std::to_string(i) + "] = \"" + argv[i] + "\"\n";
    }
    std::string path = argv.size() > 3 ? argv[3] : "";
    if (path.empty()) return text + "warning: NO CONFIG FILE SET\n";
    text += "warning: USING " + path + " AS CONFIG FILE\n";
    for (const auto& line : file_lines) text += "warning: " + path + ": " + line + "\n";
    return text;
  }

  // Runs the program and expects exactly `want` on standard error, with the program
  // still running afterwards.
  static void expect_output(const std::vector<std::string>& args, const std::string& want) {
    // The configuration server hands out a map without settings, so that only the
    // default channels are on.
    std::vector<std::string> argv = {VT_SOURCE_DIR "/scripts/with-peer.sh",
                                     VT_PLATFORM_PEER,
                                     "finder_responder",
                                     "config_server",
                                     "db_service",
                                     "--config_server_map=" VT_SOURCE_DIR
                                     "/config_example/empty_map.conf",
                                     "--",
                                     VT_CONFIG_EXAMPLE};
    argv.insert(argv.end(), args.begin(), args.end());
    // A namespace of its own for every run, whatever the test runs in.
    auto child = port::Subprocess::start(argv, {{"VMONITOR", std::nullopt},
                                                {"VT_IN_NETNS", std::nullopt},
                                                {"VT_WITH_PEER", std::nullopt}});
    ASSERT_NE(child, nullptr);
    child->read_stderr_until([&](std::string_view s) { return s.size() >= want.size(); },
                             kOutputTimeoutSeconds);
    child->read_stderr_for(kQuietSeconds);
    EXPECT_TRUE(child->running()) << "the service must idle, not exit";
    child->kill();
    EXPECT_EQ(child->stderr_text(), want);
  }

  fs::path dir_;
};

TEST_F(EntryTest, WithoutAFileArgumentReportsNoConfigFile) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"first"}, {"first", "second"}, {"first", "second", ""}, {"a", "b", "", "more"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    expect_output(args, expected(args, {}));
  }
}

TEST_F(EntryTest, EchoesEveryLineOfTheFile) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
  };
  const std::string long_line(1 << 20, 'x');
  const std::string binary("\x01\x00\xff\t\r z\x00", 8);
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"plain", "service_name: example\nport: 1\n", {"service_name: example", "port: 1"}},
      {"no_newline_at_end", "a: 1\nlast", {"a: 1", "last"}},
      {"empty_lines", "\nx\n\n", {"", "x", ""}},
      {"only_newline", "\n", {""}},
      {"crlf_line_ends", "a: 1\r\nb: 2\r\n", {"a: 1", "b: 2"}},
      {"lone_cr_stays", "a\rb\r\nend\r", {"a\rb", "end\r"}},
      {"binary", binary + "\n" + binary, {binary, binary}},
      {"long_line", long_line + "\nshort\n", {long_line, "short"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write_file(c.name, c.content);
    std::vector<std::string> args = {"first", "second", path, "extra"};
    expect_output(args, expected(args, c.lines));
  }
}

TEST_F(EntryTest, FileThatCannotBeReadEchoesNothing) {
  std::vector<std::string> paths = {(dir_ / "missing").string(), dir_.string()};
  std::string locked = write_file("locked", "secret\n");
  fs::permissions(locked, fs::perms::none);
  // A privileged user reads the file regardless; the case then means nothing.
  if (!std::ifstream(locked).is_open()) paths.push_back(locked);
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    std::vector<std::string> args = {"first", "second", path};
    expect_output(args, expected(args, {}));
  }
}

TEST_F(EntryTest, ArgumentsAreEchoedVerbatim) {
  std::vector<std::string> args = {"with blank", "quote\"inside", "", "tab\there"};
  std::string path = write_file("with blank", "k: v\n");
  args[2] = path;
  expect_output(args, expected(args, {"k: v"}));
}

}  // namespace
