// One platform prefix for every peer service: the command line's --platform_prefix,
// else VPREFIX, else the parameter platform_prefix of the configuration sources. For
// each way of giving it, a client under the prefix the rule picks finds the database
// service, synchronises and follows its transaction stream (which the runtime's own
// code tags); the test runs itself again (PrefixChild) beside the peer, both in a
// private namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "vornhalt/peer/db_control.h"
#include "vornhalt/peer/options.h"
#include "vornhalt/port/executable_path.h"
#include "vornhalt/tes/client.h"
#include "vornhalt/tes/internal/db_schema.h"
#include "vornhalt/testing/subprocess.h"
#include "vornhalt/testing/temp_dir.h"

namespace VPeer {
namespace {

// Under the prefix in VT_CLIENT_PREFIX (set before the runtime first reads its own).
TEST(PrefixChild, DISABLED_FollowsTheStream) {
  const char* prefix = std::getenv("VT_CLIENT_PREFIX");
  ASSERT_NE(prefix, nullptr);
  setenv("VPREFIX", prefix, 1);
  VTESInternal::DB::CacheSchema schema;
  VTES::Client client(schema.database(), "VTESInternal%DB",
                      VTES::make_transport("VTESInternal%DB"));
  ASSERT_TRUE(client.sync());
  EXPECT_EQ(db_control("commit 3 2"), "ok");
  std::string server, replica;
  EXPECT_TRUE(wait_in_step(schema, 20, &server, &replica))
      << "replica " << replica << " server " << server;
}

struct Setting {
  const char* name;
  std::optional<std::string> option;       // --platform_prefix
  std::optional<std::string> environment;  // VPREFIX
  std::optional<std::string> parameter;    // platform_prefix in the machine file
  std::string client;                      // the prefix that rule picks
};

TEST(PrefixTest, EveryServiceFollowsOneRule) {
  const std::vector<Setting> settings = {
      {"option", "opt", std::nullopt, std::nullopt, "opt"},
      {"environment", std::nullopt, "env", std::nullopt, "env"},
      {"option over environment", "opt", "env", std::nullopt, "opt"},
      {"environment over parameter", std::nullopt, "env", "par", "env"},
      {"parameter", std::nullopt, std::nullopt, "par", "par"},
  };
  port::TempDir dir("prefix_");
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.name);
    const std::string machine = dir.path() + "/machine";
    // A stream the client cannot take would be given up, and the replica synchronised
    // afresh, only after two minutes: in step within 20 s, it came by the stream.
    std::ofstream(machine) << "simple_srm_failure_delay: 120\n"
                           << (s.parameter ? "platform_prefix: " + *s.parameter + "\n" : "");
    std::vector<std::string> argv = {VT_SOURCE_DIR "/scripts/with-peer.sh",
                                     VT_BINARY_DIR "/peer/platform_peer", "finder_responder",
                                     "db_service", "--db_rows=20"};
    if (s.option) argv.push_back("--platform_prefix=" + *s.option);
    argv.insert(argv.end(), {"--", port::executable_path(), "--gtest_also_run_disabled_tests",
                             "--gtest_filter=PrefixChild.DISABLED_FollowsTheStream"});
    auto child = port::Subprocess::start(argv, {{"VT_IN_NETNS", std::nullopt},
                                                {"VT_WITH_PEER", std::nullopt},
                                                {"VMONITOR", std::nullopt},
                                                {"VPREFIX", s.environment},
                                                {"VCONFIG", machine},
                                                {"VT_CLIENT_PREFIX", s.client}});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait_exit(60), 0) << child->stderr_text();
  }
}

// The rule itself, without a network.
TEST(PrefixTest, CommandLineOverEnvironment) {
  Options options;
  setenv("VPREFIX", "env", 1);
  EXPECT_EQ(options.platform_prefix(), "env");
  options.set("platform_prefix", "opt");
  EXPECT_EQ(options.platform_prefix(), "opt");
  unsetenv("VPREFIX");
}

}  // namespace
}  // namespace VPeer
