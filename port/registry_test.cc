/*
 * Runs registry lookups against real files: the fixture points the machine hive at a temporary
 * folder through VREGISTRY_MACHINE, and tests write key files below it to query and enumerate. The
 * root test writes no files and checks only how environment variables pick the folder. The
 * environment belongs to the whole process, so variables set here are unset or restored when a
 * test ends.
 */
#include "vornhalt/port/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vornhalt/port/env.h"
#include "vornhalt/testing/temp_dir.h"

namespace port {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/hklm";
    // write() creates no folders, so the parent of the key file must exist first.
    std::filesystem::create_directories(root_ + "/Software/Vendor 2.1");
    setenv("VREGISTRY_MACHINE", root_.c_str(), 1);
  }
  void TearDown() override { unsetenv("VREGISTRY_MACHINE"); }
  void write(const std::string& rel, const std::string& text) {
    std::FILE* f = std::fopen((root_ + "/" + rel).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  TempDir dir_{"registry_test_"};
  std::string root_;
};

TEST_F(RegistryTest, QueryMatchesNamesWithoutCaseAndReadsAfresh) {
  const char* key = "Software\\Vendor 2.1\\Config";
  EXPECT_EQ(registry_key_file(RegistryHive::local_machine, key),
            root_ + "/Software/Vendor 2.1/Config");
  std::string v = "unchanged";
  // The folder exists but the file Config does not yet, so the key itself is missing.
  EXPECT_FALSE(registry_query(RegistryHive::local_machine, key, "finder_port", v));
  EXPECT_EQ(v, "unchanged");

  // Two lines match finder_port; the later one wins, giving 49981 rather than 1.
  write("Software/Vendor 2.1/Config", "Finder_Port: 1\nother: x\nFINDER_PORT: 49981\n");
  EXPECT_TRUE(registry_query(RegistryHive::local_machine, key, "finder_port", v));
  EXPECT_EQ(v, "49981");
  // A mere prefix of a stored name is no match.
  EXPECT_FALSE(registry_query(RegistryHive::local_machine, key, "finder", v));

  write("Software/Vendor 2.1/Config", "finder_port: 7\n");
  EXPECT_TRUE(registry_query(RegistryHive::local_machine, key, "finder_port", v));
  EXPECT_EQ(v, "7");

  std::vector<std::pair<std::string, std::string>> seen;
  // b and B are one name: it keeps its first place and spelling but takes the last value, so b
  // with 3 comes before A with 2.
  write("Software/Vendor 2.1/Config", "b: 1\nA: 2\nB: 3\n");
  EXPECT_EQ(registry_enumerate(
                RegistryHive::local_machine, key,
                [&](std::string_view n, std::string_view val) { seen.emplace_back(n, val); }),
            kRegistryNoMoreItems);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"b", "3"}, {"A", "2"}}));
  EXPECT_EQ(registry_enumerate(RegistryHive::local_machine, "Software\\Missing",
                               [](std::string_view, std::string_view) {}),
            kRegistryKeyNotFound);
}

TEST_F(RegistryTest, KeyPathsStayUnderTheRoot) {
  // The trailing backslash leaves an empty last name, and a forward slash may not stand inside a
  // name.
  for (const char* bad : {"", "Software\\..\\x", "Software\\\\x", "a/b", ".", "Software\\"})
    EXPECT_EQ(registry_key_file(RegistryHive::local_machine, bad), "") << bad;
}

TEST(RegistryRootTest, DefaultsAndOverrides) {
  // The test changes HOME and XDG_CONFIG_HOME; later tests get them back.
  struct Restore {
    const char* name;
    // Empty when the variable was not set, in which case the destructor unsets it again.
    std::optional<std::string> value;
    ~Restore() { value ? setenv(name, value->c_str(), 1) : unsetenv(name); }
  } home{"HOME", get_env("HOME")}, xdg{"XDG_CONFIG_HOME", get_env("XDG_CONFIG_HOME")};
  unsetenv("VREGISTRY_MACHINE");
  EXPECT_EQ(registry_root(RegistryHive::local_machine),
            "/etc/vornhalt/registry/HKEY_LOCAL_MACHINE");
  setenv("VREGISTRY_USER", "/tmp/u", 1);
  EXPECT_EQ(registry_root(RegistryHive::current_user), "/tmp/u");
  unsetenv("VREGISTRY_USER");
  // Both overrides must be gone before the path falls back to HOME.
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(registry_root(RegistryHive::current_user),
            "/home/someone/.config/vornhalt/registry/HKEY_CURRENT_USER");
}

}  // namespace
}  // namespace port
