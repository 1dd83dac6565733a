#include "vornhalt/peer/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vornhalt/testing/temp_dir.h"

namespace VPeer {
namespace {

constexpr OptionDef kPort{"monitor_mcast_port", "49979", ""};
constexpr OptionDef kAddr{"monitor_mcast_addr", "239.255.255.254", ""};
constexpr OptionDef kRate{"fault_drop", "0", ""};

// Option defaults taken from the runtime's integer defaults.
static_assert(std::string_view(kDecimalText<49981>.data()) == "49981");
static_assert(std::string_view(kDecimalText<0>.data()) == "0");
static_assert(std::string_view(kDecimalText<-2147483647 - 1>.data()) == "-2147483648");

bool known(std::string_view name) {
  return name == kPort.name || name == kAddr.name || name == kRate.name;
}

TEST(PeerOptions, CommandLineForms) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // empty when the line is good
  } cases[] = {
      {{"--monitor_mcast_port=5000", "collector", "--fault_drop", "12", "finder"}, ""},
      {{"--config=/x.conf", "--help"}, ""},
      {{"--monitor_mcast_port"}, "option --monitor_mcast_port needs a value"},
      {{"--no_such=1"}, "unknown option --no_such"},
  };
  for (const Case& c : cases) {
    std::string error;
    // A failed parse gives no options and an error text, a good one gives options and leaves the
    // text empty; both are checked together.
    const std::optional<Options> o = Options::parse(c.args, &known, error);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(o.has_value(), error.empty());
  }
  std::string error;
  const Options o = *Options::parse(cases[0].args, &known, error);
  EXPECT_EQ(o.integer(kPort), 5000);
  EXPECT_EQ(o.integer(kRate), 12);
  EXPECT_EQ(o.services(), (std::vector<std::string>{"collector", "finder"}));
  EXPECT_FALSE(o.help());
  const Options h = *Options::parse(cases[1].args, &known, error);
  EXPECT_TRUE(h.help());
  EXPECT_EQ(h.config_file(), "/x.conf");
}

// In a child, whose configuration store is made from this machine file.
int values_from_the_sources(const std::string& machine_file) {
  setenv("VREGISTRY_MACHINE", "/nonexistent", 1);
  setenv("VCONFIG", machine_file.c_str(), 1);
  Options o;
  // Each failing step returns its own code, so the child's exit status tells which source gave the
  // wrong value.
  if (o.integer(kPort) != 5555) return 2;            // from the file
  if (o.text(kAddr) != "239.255.255.254") return 3;  // the default
  o.set("monitor_mcast_port", "6000");
  return o.integer(kPort) == 6000 ? 0 : 4;  // the command line wins
}

TEST(PeerOptions, CommandLineThenConfigurationThenDefault) {
  // In this style the child starts the test binary afresh, so it cannot inherit a configuration
  // store made earlier in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  port::TempDir dir("peer_options_test_");
  const std::string path = dir.path() + "/machine.conf";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("monitor_mcast_port: 5555\n", f);
  std::fclose(f);
  EXPECT_EXIT(std::_Exit(values_from_the_sources(path)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace VPeer
