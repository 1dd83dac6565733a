/*
 * Checks the configuration store, typed getters, parameter declarations, default file paths,
 * platform prefix and parameter dump against real files. A shared fixture gives each of its tests
 * a temporary folder that serves as the registry root, and installs a fake global source backed by
 * a map and a call counter. A test writes its files first and then builds a ConfigStore, because
 * the store reads both files in its constructor, while registry and global values may change
 * afterwards. The dump tests also capture one monitor channel and standard output, and compare the
 * listing line by line.
 */
#include "vornhalt/config/config_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vornhalt/config/dump_parameters.h"
#include "vornhalt/config/global_source.h"
#include "vornhalt/config/installation_directory.h"
#include "vornhalt/config/parameter.h"
#include "vornhalt/config/platform_prefix.h"
#include "vornhalt/testing/temp_dir.h"
#include "vornhalt/util/monitor_output.h"
#include "vornhalt/util/monitor_registry.h"

namespace VConfig {
namespace {

// A global source with a fixed map that counts how often it is asked.
std::map<std::string, std::string, std::less<>> global_values;
// Atomic because ConcurrentResolutionKeepsOneValue reaches the fake source from four threads. The
// map beside it has no lock, so tests change it only while no other thread is looking names up.
std::atomic<int> global_calls{0};

// GlobalLookup is a plain function pointer that carries no state, so the map and counter have to
// be globals. A miss is counted too, and leaves value untouched.
bool fake_global(std::string_view name, std::string& value) {
  ++global_calls;
  auto it = global_values.find(name);
  if (it == global_values.end()) return false;
  value = it->second;
  return true;
}

// A private registry root and files in a fresh temporary folder.
class ConfigWorld : public ::testing::Test {
 protected:
  // Creates only the parent folders of the registry key, so every test starts with the key absent
  // until it calls write_registry. The map and counter are reset because they outlive the fixture
  // object.
  void SetUp() override {
    dir_ = temp_.path();
    std::filesystem::create_directories(dir_ + "/hklm/Software/Vornhalt 2.1/Platform");
    setenv("VREGISTRY_MACHINE", (dir_ + "/hklm").c_str(), 1);
    unsetenv("VCONFIG");
    global_values.clear();
    global_calls = 0;
    set_global_lookup(&fake_global);
  }
  // The hook and the environment belong to the whole process, so they are undone here; otherwise
  // they would reach tests that do not use this fixture.
  void TearDown() override {
    set_global_lookup(nullptr);
    unsetenv("VREGISTRY_MACHINE");
    unsetenv("VCONFIG");
  }
  // Replaces the whole file and returns its path. Binary mode keeps "\r\n" exactly as given. The
  // null check is needed because EXPECT_NE carries on after a failure, and ASSERT_NE cannot be
  // used in a function that returns a value.
  std::string write(const std::string& rel, const std::string& text) {
    std::string path = dir_ + "/" + rel;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    if (f != nullptr) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    return path;
  }
  // The registry key is a file named Config in the "name: value" form. Each call replaces it
  // entirely, so values from an earlier call are gone.
  void write_registry(const std::string& text) {
    write("hklm/Software/Vornhalt 2.1/Platform/Config", text);
  }
  port::TempDir temp_{"config_world_"};
  std::string dir_;
};

using ConfigStoreTest = ConfigWorld;

TEST_F(ConfigStoreTest, PrecedenceSyntaxAndConversions) {
  // Covers the file syntax: blanks around name and value are dropped, only the first colon splits
  // ("a:b:c" gives "b:c"), and a line without a colon is ignored. A "#" in the first column makes
  // a comment, but after a blank it belongs to the name, so " #x: 1" defines "#x".
  std::string machine = write("machine.conf",
                              "  finder_timeout :  2.5  \n"
                              "#finder_timeout: 9\n"
                              " #x: 1\n"
                              "a:b:c\n"
                              "line without colon\n"
                              "crlf: yes\r\n"
                              "all4: machine\nthree: machine\ntwo: machine\n"
                              "num1: 12abc\nnum2: abc\n"
                              "big: 99999999999\nneg: -99999999999\nhuge: 1e999\n"
                              "max: 2147483647\nover: 2147483648\n"
                              "min: -2147483648\nunder: -2147483649\n"
                              "later: first\nlater: second\n");
  // The names all4, three and two are each held by one source fewer than the one before, so each
  // is answered by a different source. The odd capitals show that registry names ignore case.
  write_registry("ALL4: registry\nthree: registry\ntwo: registry\nFinder_Port: 49981\n");
  global_values = {{"all4", "global"}, {"three", "global"}, {"g_only", "global"}};
  std::string over = write("override.conf", "all4: override\nfinder_port: 49979\n");
  ConfigStore store(machine, over);
  EXPECT_EQ(store.machine_file(), machine);
  EXPECT_EQ(store.override_file(), over);

  struct Case {
    const char* name;
    bool local_only;
    const char* value;  // nullptr: not found
    int source;
  } cases[] = {
      {"finder_port", false, "49979", kSourceOverride},
      {"all4", false, "override", kSourceOverride},
      {"three", false, "global", kSourceGlobal},
      {"three", true, "registry", kSourceRegistry},
      {"two", false, "registry", kSourceRegistry},
      {"FINDER_PORT", false, "49981", kSourceRegistry},  // registry names ignore case
      {"FINDER_TIMEOUT", false, nullptr, kSourceNone},   // file names do not
      {"finder_timeout", false, "2.5", kSourceMachine},
      {"#finder_timeout", false, nullptr, kSourceNone},
      {"#x", false, "1", kSourceMachine},
      {"a", false, "b:c", kSourceMachine},
      {"crlf", false, "yes", kSourceMachine},
      {"later", false, "second", kSourceMachine},
      {"g_only", false, "global", kSourceGlobal},
      {"g_only", true, nullptr, kSourceNone},
      {"nowhere", false, nullptr, kSourceNone},
  };
  for (const Case& c : cases) {
    // The marker shows that a failed lookup leaves value unchanged.
    std::string v = "untouched";
    EXPECT_EQ(store.lookup(c.name, v, c.local_only), c.source) << c.name;
    EXPECT_EQ(v, c.value != nullptr ? c.value : "untouched") << c.name;
    // source_of always allows the global source, so local-only rows cannot be compared: for
    // "three" it gives 3 where the local lookup gives 2.
    if (!c.local_only) {
      EXPECT_EQ(store.source_of(c.name), c.source) << c.name;
    }
  }

  // The limits are clamped, not wrapped: "over" is 2147483648, one past the largest value, and
  // gives 2147483647. "num2" holds "abc", which counts as found and converts to 0, whereas a
  // missing name keeps the default -7.
  struct IntCase {
    const char* name;
    bool found;
    int32_t value;
  } ints[] = {
      {"finder_port", true, 49979},
      {"num1", true, 12},
      {"num2", true, 0},
      {"big", true, std::numeric_limits<int32_t>::max()},
      {"neg", true, std::numeric_limits<int32_t>::min()},
      {"max", true, 2147483647},
      {"over", true, 2147483647},
      {"min", true, -2147483647 - 1},
      {"under", true, -2147483647 - 1},
      {"nowhere", false, -7},
  };
  for (const IntCase& c : ints) {
    int32_t v = -7;
    EXPECT_EQ(config_int(store, c.name, v, false), c.found) << c.name;
    EXPECT_EQ(v, c.value) << c.name;
  }
  double d = 0;
  EXPECT_TRUE(config_double(store, "finder_timeout", d, true));
  EXPECT_EQ(d, 2.5);
  // 1e999 is beyond the range of a double, so strtod returns infinity.
  EXPECT_TRUE(config_double(store, "huge", d, true));
  EXPECT_TRUE(std::isinf(d));
  bool b = false;
  EXPECT_TRUE(config_bool(store, "#x", b, true));
  EXPECT_TRUE(b);
  // b is still true from the check above, so this also proves that a found value of 0 is written
  // to it.
  EXPECT_TRUE(config_bool(store, "num2", b, true));
  EXPECT_FALSE(b);
}

TEST_F(ConfigStoreTest, RegistryIsReadAfreshAndMissingFilesAreSkipped) {
  // The store is built before the registry key exists and is used for all lookups below, so later
  // values can only come from a fresh read.
  ConfigStore store(dir_ + "/no_such_machine.conf", "");
  EXPECT_EQ(store.machine_file(), "");
  EXPECT_EQ(store.override_file(), "");
  std::string v;
  EXPECT_EQ(store.lookup("x", v, true), kSourceNone);
  write_registry("x: 1\n");
  EXPECT_EQ(store.lookup("x", v, true), kSourceRegistry);
  EXPECT_EQ(v, "1");
  write_registry("x: 2\n");
  EXPECT_EQ(store.lookup("x", v, true), kSourceRegistry);
  EXPECT_EQ(v, "2");
}

TEST_F(ConfigStoreTest, LocalOnlyLookupsNeverAskTheGlobalSource) {
  ConfigStore store("", "");
  std::string v;
  int32_t i = 0;
  EXPECT_FALSE(config_int(store, "finder_port", i, true));
  EXPECT_FALSE(config_string(store, "nowhere", v, true));
  IntParameter p{"lock_debug", 3};
  p.resolve_in(store, true);
  EXPECT_EQ(global_calls.load(), 0);

  // The same name with the global source allowed raises the count to 1, which shows that the zero
  // above was not due to a missing hook.
  EXPECT_FALSE(config_string(store, "nowhere", v, false));
  EXPECT_EQ(global_calls.load(), 1);

  // With no global source installed a global lookup finds nothing there.
  set_global_lookup(nullptr);
  // The map does hold "g", so only the removed hook can explain the miss.
  global_values = {{"g", "1"}};
  EXPECT_EQ(store.lookup("g", v, false), kSourceNone);
}

TEST_F(ConfigStoreTest, DeclarationsResolveOnceAndKeepTheirValue) {
  global_values = {{"n", "41"}, {"s", "from global"}, {"d", "0.5"}, {"flag", "2"}, {"nan", "nan"}};
  ConfigStore store("", "");
  DoubleParameter not_a_number{"nan", 1.0};  // a NaN value is a value like any other
  not_a_number.resolve_in(store, false);
  EXPECT_TRUE(not_a_number.resolved());
  // NaN compares unequal even to itself, so the value is tested with isnan.
  EXPECT_TRUE(std::isnan(not_a_number.get()));
  IntParameter n{"n", 1};
  static StringParameter s{"s", nullptr};  // its copy lives as long as the declaration
  StringParameter absent{"absent", "dflt"};
  DoubleParameter d{"d", 3.0};
  BoolParameter flag{"flag", false};
  EXPECT_FALSE(n.resolved());
  n.resolve_in(store, false);
  s.resolve_in(store, false);
  absent.resolve_in(store, false);
  d.resolve_in(store, false);
  flag.resolve_in(store, false);
  // After the first resolution the count is noted and the map emptied. A second resolution that
  // asked again would raise the count and find nothing.
  const int calls = global_calls.load();
  global_values.clear();
  n.resolve_in(store, false);
  s.resolve_in(store, false);
  EXPECT_EQ(global_calls.load(), calls);
  EXPECT_TRUE(n.resolved());
  EXPECT_EQ(n.get(), 41);
  EXPECT_STREQ(s.get(), "from global");
  EXPECT_STREQ(absent.get(), "dflt");
  EXPECT_EQ(d.get(), 0.5);
  EXPECT_TRUE(flag.get());
  EXPECT_EQ(n.name(), std::string("n"));
}

// Threads that resolve one declaration at once all end up with the one value kept.
TEST_F(ConfigStoreTest, ConcurrentResolutionKeepsOneValue) {
  global_values = {{"s", "text"}, {"n", "7"}};
  ConfigStore store("", "");
  static StringParameter s{"s", nullptr};
  IntParameter n{"n", 1};
  // Holds the threads back until all four exist, so that their calls are likely to overlap.
  std::atomic<bool> go{false};
  const char* seen[4] = {};
  int32_t numbers[4] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      s.resolve_in(store, false);
      n.resolve_in(store, false);
      seen[i] = s.get();
      numbers[i] = n.get();
    });
  go = true;
  // Each thread writes only its own slot, and joining makes those writes visible here before the
  // arrays are read.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    // This compares addresses, not text: all threads must see the same kept copy.
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(numbers[i], 7);
  }
  EXPECT_STREQ(seen[0], "text");
}

// Each step adds a source that ranks above the previous one and leaves the lower one in place, so
// every change of result proves precedence.
TEST_F(ConfigStoreTest, MachineFileComesFromRegistryThenEnvironmentThenInstallation) {
  // Nothing in the registry, no VCONFIG: the built-in installation directory.
  InstallationDirectory inst = read_installation_directory();
  EXPECT_TRUE(inst.is_default);
  EXPECT_EQ(inst.path, "/opt/Vornhalt 3/");
  EXPECT_EQ(ConfigStore::default_machine_file(), "/opt/Vornhalt 3/bin/platform.conf");

  setenv("VCONFIG", "/srv/p.conf", 1);
  EXPECT_EQ(ConfigStore::default_machine_file(), "/srv/p.conf");
  // Written with capitals, the value is still found as "platform_config". VCONFIG remains set and
  // is now outranked.
  write_registry("Platform_Config: /etc/platform.conf\n");
  EXPECT_EQ(ConfigStore::default_machine_file(), "/etc/platform.conf");

  write("hklm/Software/Vornhalt 3", "installation_directory: /usr/local/vornhalt/\n");
  inst = read_installation_directory();
  EXPECT_FALSE(inst.is_default);
  EXPECT_EQ(inst.path, "/usr/local/vornhalt/");

  EXPECT_EQ(ConfigStore::default_override_file(),
            std::filesystem::canonical(VT_BINARY_DIR).string() + "/platform.conf");
}

TEST(PlatformPrefixTest, FieldHoldsAtMostFifteenBytesAndAZero) {
  // The field is reused without clearing, so the empty prefix must overwrite the fifteen letters
  // left by the first call.
  uint8_t field[kPrefixFieldSize];
  platform_prefix_field("abcdefghijklmnopqrst", field);
  // The explicit length of 16 keeps the final zero in the expected string; without it the literal
  // would end at the fifteenth letter.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 16), std::string("abcdefghijklmno\0", 16));
  platform_prefix_field("", field);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 16), std::string(16, '\0'));
  platform_prefix_field("ab", field);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 16),
            std::string("ab") + std::string(14, '\0'));
}

TEST(PlatformPrefixTest, EnvironmentWins) {
  setenv("VPREFIX", "test-platform", 1);
  EXPECT_EQ(platform_prefix(), "test-platform");
  // This test has no fixture to clean up after it, so it removes the variable itself.
  unsetenv("VPREFIX");
}

}  // namespace
}  // namespace VConfig

namespace VConfig {
namespace {

// Collects the lines of one channel, which it claims so that they stay off standard error.
class ChannelCapture : public VUtil::MonitorOutput {
 public:
  // Detaches in the destructor body, while lines, channel_ and the overriding write_line still
  // exist.
  ~ChannelCapture() override { detach(); }
  explicit ChannelCapture(std::string channel) : channel_(std::move(channel)) {}
  void write_line(std::string_view channel, std::string_view line) override {
    // Stores a copy of the text, since the view need not outlive the call.
    if (channel == channel_) lines.emplace_back(line);
  }
  bool claims_channel(std::string_view channel) override { return channel == channel_; }
  std::vector<std::string> lines;

 private:
  std::string channel_;
};

using DumpParametersTest = ConfigWorld;

TEST_F(DumpParametersTest, ListsEveryKnownNameWithItsSource) {
  std::string machine = write("machine.conf", "b: 2\nm: machine\n");
  write_registry("#hidden: x\nR: 5\n");
  std::string over = write("override.conf", "o: over\nm: over\n");
  global_values = {{"g", "glob"}};
  ConfigStore store(machine, over);

  ChannelCapture capture("trace_config_protocol");
  // The dump enables the channel only after its source lines, so the test must enable it
  // beforehand to capture those.
  VUtil::MonitorRegistry::instance().enable("trace_config_protocol");
  testing::internal::CaptureStdout();
  write_parameter_dump(store, {"g", "b", "z"});
  // With the key present the enumeration ends with status 259; SkipsFilesThatWereNotRead, which
  // writes no key, expects 2.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "259\n");
  // Byte order puts "R" before "b". "m" is in both files but is listed once, with the override
  // value, and "#hidden" is left out. "z" is held nowhere, so its value is empty and two blanks
  // follow the arrow.
  EXPECT_THAT(capture.lines,
              ::testing::ElementsAre(
                  "machine source: " + machine,
                  "registry source: " + dir_ + "/hklm/Software/Vornhalt 2.1/Platform/Config",
                  "override source: " + over, "configuration parameters:", "   R -> 5 (registry)",
                  "   b -> 2 (machine)", "   g -> glob (global)", "   m -> over (override)",
                  "   o -> over (override)", "   z ->  (default)", "completed"));
}

TEST_F(DumpParametersTest, DoesNotShowTheDefaultAccountSecret) {
  std::string machine = write("machine.conf", "default_credentials_secret: s3cr3t-value\n");
  ConfigStore store(machine, "");
  ChannelCapture capture("trace_config_protocol");
  VUtil::MonitorRegistry::instance().enable("trace_config_protocol");
  testing::internal::CaptureStdout();
  write_parameter_dump(store, {});
  testing::internal::GetCapturedStdout();
  EXPECT_THAT(capture.lines,
              ::testing::Contains("   default_credentials_secret -> (not shown) (machine)"));
  // Searches every captured line, so the value may not appear under another heading either.
  for (const std::string& line : capture.lines) EXPECT_EQ(line.find("s3cr3t"), std::string::npos);
}

TEST_F(DumpParametersTest, SkipsFilesThatWereNotRead) {
  ConfigStore store("", "");
  ChannelCapture capture("trace_config_protocol");
  VUtil::MonitorRegistry::instance().enable("trace_config_protocol");
  testing::internal::CaptureStdout();
  write_parameter_dump(store, {});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "2\n");
  // The registry line is written even when the key does not exist. Its path contains the temporary
  // folder, so only the start is compared.
  EXPECT_THAT(capture.lines, ::testing::ElementsAre(::testing::StartsWith("registry source: "),
                                                    "configuration parameters:", "completed"));
}

}  // namespace
}  // namespace VConfig
