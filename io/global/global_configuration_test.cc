/*
 * Tests the wire format, the choice of adapters, the retry schedule and the installation switch
 * without a configuration server. Datagrams are spelled out in hex and parsed directly, while
 * tests that load a GlobalConfiguration pass their own attempt function in place of the network
 * search. Loading installs process-wide reporters, so those tests remove them again. Checks that
 * depend on environment variables and a machine file run in child processes, which report through
 * their exit code and leave the parent's settings alone.
 */
#include "vornhalt/io/global/global_configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vornhalt/config/global_source.h"
#include "vornhalt/io/health/scheduling_report.h"
#include "vornhalt/io/net/multicast_monitor_output.h"
#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/testing/fake_clock.h"
#include "vornhalt/testing/loopback_guard_gtest.h"
#include "vornhalt/testing/temp_dir.h"
#include "vornhalt/testing/test_capture.h"
#include "vornhalt/thread/rwlock.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/byte_order.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/util/monitor.h"
#include "vornhalt/util/monitor_registry.h"

namespace VIO {
namespace {

using ::testing::ElementsAre;
using testing::hex;
using ::testing::IsEmpty;
using Bytes = std::vector<uint8_t>;

struct Prefix {
  // The field lives inside the object, so a temporary may be passed as Prefix("alpha").field: it
  // lasts until the end of the full expression.
  explicit Prefix(std::string_view text) { VConfig::platform_prefix_field(text, field); }
  uint8_t field[VConfig::kPrefixFieldSize];
};

// The datagram in a fixed buffer of exactly its size, as a receive leaves it.
bool parse(const Bytes& datagram, const Prefix& prefix, ConfigMap& values) {
  VType::InternalMemoryBuffer buffer(static_cast<uint32_t>(datagram.size()));
  std::copy(datagram.begin(), datagram.end(), buffer.data());
  // Copying through data() does not tell the buffer how much it holds, so the length is set
  // separately.
  buffer.set_length(static_cast<uint32_t>(datagram.size()));
  return read_config_response(buffer, prefix.field, values);
}

// Magic, then the prefix field of "alpha".
constexpr const char* kHeader = "22513192 616C7068 61000000 00000000 00000000";

TEST(ConfigWire, RequestIsTheMagicAndTheSixteenBytePrefixField) {
  VType::InternalMemoryBuffer buffer(kConfigDatagramCapacity);
  buffer.set_length(7);  // left over from an earlier datagram
  write_config_request(buffer, Prefix("alpha").field);
  // The stale length of 7 must not show: the result is exactly 4 magic bytes and 16 prefix bytes.
  EXPECT_EQ(Bytes(buffer.bytes().begin(), buffer.bytes().end()), hex(kHeader));
  // A 20-character prefix: its first 15 bytes, then a zero byte.
  write_config_request(buffer, Prefix("ABCDEFGHIJKLMNOPQRST").field);
  // 41 to 4F are the letters A to O, fifteen of them, and P to T are dropped. Writing into the
  // same buffer a second time also shows that the first request is replaced, not extended.
  EXPECT_EQ(Bytes(buffer.bytes().begin(), buffer.bytes().end()),
            hex("22513192 41424344 45464748 494A4B4C 4D4E4F00"));
}

TEST(ConfigWire, ResponsesOfThisPlatformAreReadAsFarAsTheyGo) {
  const std::string header = kHeader;
  // ours is the expected return value. In the bytes, 5B and 5D are the brackets, and each string
  // is a 4-byte length followed by its characters, so 00000001 61 is "a". Damage after a matching
  // header still expects true with the entries read so far; a mismatch in the header expects
  // false.
  struct Case {
    const char* what;
    std::string bytes;
    bool ours;
    ConfigMap expected;
  } cases[] = {
      {"two entries",
       header + "5B 00000002 00000001 61 00000001 31 00000001 62 00000002 3232 5D",
       true,
       {{"a", "1"}, {"b", "22"}}},
      {"no entries", header + "5B 00000000 5D", true, {}},
      {"header only", header, true, {}},
      {"repeated name keeps the first value",
       header + "5B 00000002 00000001 61 00000001 31 00000001 61 00000001 32 5D",
       true,
       {{"a", "1"}}},
      {"cut inside the second entry",
       header + "5B 00000002 00000001 61 00000001 31 00000001 62 000000",
       true,
       {{"a", "1"}}},
      {"count far beyond the datagram",
       header + "5B FFFFFFFF 00000001 61 00000000",
       true,
       {{"a", ""}}},
      {"string length beyond the datagram", header + "5B 00000001 7FFFFFFF 61", true, {}},
      {"missing [", header + "00 00000001 00000001 61 00000001 31 5D", true, {}},
      {"another magic", "22513193 616C7068 61000000 00000000 00000000 5B 00000000 5D", false, {}},
      {"prefix differs in its last byte",
       "22513192 616C7068 61000000 00000000 00000001 5B 00000000 5D",
       false,
       {}},
      {"another platform",
       "22513192 62657461 00000000 00000000 00000000 5B 00000000 5D",
       false,
       {}},
      {"shorter than the header", "22513192 616C7068 61", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The stale entry tells two outcomes apart: an accepted datagram must remove it, even when it
    // carries no entries, and a refused one must keep it.
    ConfigMap values{{"stale", "x"}};
    EXPECT_EQ(parse(hex(c.bytes), Prefix("alpha"), values), c.ours);
    if (c.ours) {
      EXPECT_EQ(values, c.expected);
    } else {
      EXPECT_EQ(values, (ConfigMap{{"stale", "x"}}));  // untouched
    }
  }
}

TEST(ConfigWire, ALargestDatagramIsReadWhole) {
  // One entry whose value fills the datagram to its 65,459 bytes.
  Bytes d = hex(std::string(kHeader) + "5B 00000001 00000001 76");
  // The bytes so far are 20 of header, 1 bracket, 4 of count, 4 of name length and 1 of name, 30
  // in all. Taking off 4 more for the value's length and 1 for the closing bracket leaves 65,424.
  const uint32_t value_size = kConfigDatagramCapacity - static_cast<uint32_t>(d.size()) - 4 - 1;
  uint8_t n[4];
  // Lengths travel in big-endian order, whatever the byte order of the host.
  VType::store_big_endian<uint32_t>(n, value_size);
  d.insert(d.end(), n, n + 4);
  d.insert(d.end(), value_size, 'x');
  d.push_back(0x5D);
  // Checks the sum above, so that the test cannot pass with a datagram smaller than the limit.
  ASSERT_EQ(d.size(), kConfigDatagramCapacity);
  ConfigMap values;
  ASSERT_TRUE(parse(d, Prefix("alpha"), values));
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values["v"].size(), value_size);
}

// With both flags false the result stands for an interface that configuration_adapters() passes
// over, like tun0 below.
port::Ipv4Adapter interface(const char* name, uint32_t address, uint32_t netmask, bool ethernet,
                            bool loopback) {
  port::Ipv4Adapter a;
  a.name = name;
  a.address = address;
  a.netmask = netmask;
  a.ethernet = ethernet;
  a.loopback = loopback;
  return a;
}

TEST(ConfigAdapters, EthernetAndLoopbackWithTheirFirstAddressInOrder) {
  const std::vector<port::Ipv4Adapter> system = {
      interface("eth0", ipv4(10, 1, 2, 3), ipv4(255, 255, 0, 0), true, false),
      interface("tun0", ipv4(10, 8, 0, 1), ipv4(255, 255, 255, 0), false, false),
      interface("lo", ipv4(127, 0, 0, 1), ipv4(255, 0, 0, 0), false, true),
      interface("eth0", ipv4(192, 168, 7, 9), ipv4(255, 255, 255, 0), true, false),
  };
  EXPECT_THAT(
      configuration_adapters(system),
      ElementsAre(ConfigAdapter{ipv4(10, 1, 2, 3), ipv4(255, 255, 0, 0), ipv4(10, 1, 255, 255)},
                  ConfigAdapter{ipv4(127, 0, 0, 1), ipv4(255, 0, 0, 0), ipv4(127, 255, 255, 255)}));

  std::vector<port::Ipv4Adapter> many;
  // Twenty usable interfaces with distinct names, four more than the limit, so only the limit can
  // drop any.
  for (int i = 0; i < 20; ++i) {
    many.push_back(interface(("eth" + std::to_string(i)).c_str(),
                             ipv4(10, 0, static_cast<uint8_t>(i), 1), ipv4(255, 255, 255, 0), true,
                             false));
  }
  const std::vector<ConfigAdapter> kept = configuration_adapters(many);
  ASSERT_EQ(kept.size(), kMaxConfigAdapters);
  EXPECT_EQ(kept.back().address, ipv4(10, 0, 15, 1));
}

TEST(ConfigAdapters, TheServersNetworkChoosesTheInterface) {
  const std::vector<ConfigAdapter> adapters = {
      {ipv4(192, 168, 1, 5), ipv4(255, 255, 255, 0), ipv4(192, 168, 1, 255)},
      {ipv4(10, 1, 2, 3), ipv4(255, 255, 0, 0), ipv4(10, 1, 255, 255)},
  };
  const ConfigAdapter* found = adapter_for_server(adapters, ipv4(10, 1, 9, 9));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->address, ipv4(10, 1, 2, 3));
  EXPECT_EQ(adapter_for_server(adapters, ipv4(10, 2, 0, 1)), nullptr);
}

// The retry schedule on a test clock: each attempt lets its time-out pass.
class FetchScheduleTest : public ::testing::Test {
 protected:
  // The clock source is process-wide and points into this fixture, so TearDown() has to detach it
  // before the fixture is destroyed.
  void SetUp() override { VThread::TEST_set_clock_source(&clock_); }
  void TearDown() override {
    VThread::TEST_set_clock_source(nullptr);
    // load() installed these two reporters; left in place they would carry over into later tests.
    VThread::scheduling_reporter = nullptr;
    VThread::set_rwlock_error_reporter(nullptr);
  }
  VThread::FakeClock clock_;
};

TEST_F(FetchScheduleTest, TimeOutsGrowToEightSecondsAndTheWarningComesFromTheSeventhAttempt) {
  testing::Capture warnings;
  std::vector<double> timeouts;
  std::vector<size_t> warnings_before;
  // Passing settings, even default ones, keeps load() from reading them out of the machine's
  // parameters.
  FetchSettings settings;
  GlobalConfiguration::Options options;
  options.settings = settings;
  options.attempt = [&](ConfigMap& values, double timeout) {
    timeouts.push_back(timeout);
    // Counts the warnings already written when an attempt begins, which shows where each one falls
    // in the schedule.
    warnings_before.push_back(warnings.lines.size());
    // The fake clock counts nanoseconds. Moving it by the time-out stands in for a wait in which
    // nobody answers, so the test itself does not sleep.
    clock_.advance(static_cast<int64_t>(timeout * 1e9));
    // Success comes only at the eleventh attempt, so that the 8 second cap is seen to hold four
    // times in a row.
    if (timeouts.size() < 11) return false;
    values = {{"finder_port", "49979"}};
    return true;
  };
  GlobalConfiguration state(options);
  const VThread::Time start = VThread::now();
  std::string value;
  // This one call runs the whole search. The next lookup, for a name the map lacks, must fail from
  // memory and not fetch again.
  EXPECT_TRUE(state.lookup("finder_port", value));
  EXPECT_EQ(value, "49979");
  EXPECT_FALSE(state.lookup("finder_timeout", value));

  // The exact comparison of doubles works because doubling only changes the exponent, so 0.1
  // doubled is the same value as the literal 0.2.
  EXPECT_THAT(timeouts, ElementsAre(0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 6.4, 8, 8, 8, 8));
  // The sixth attempt, of 3.2 seconds, still sees no warning; the seventh sees one, and each later
  // attempt one more.
  EXPECT_THAT(warnings_before, ElementsAre(0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5));
  EXPECT_EQ(warnings.lines.size(), 5u);
  for (const std::string& line : warnings.lines)
    EXPECT_EQ(line, "Cannot find platform configuration server.");
  // The first seven time-outs add up to 12.7 and the four of 8 seconds to 32. The tolerance covers
  // the rounding to whole nanoseconds.
  EXPECT_NEAR(VThread::to_seconds(VThread::now() - start), 44.7, 0.01);

  // Loaded once: later lookups do not fetch again; the reporters are in place.
  EXPECT_TRUE(state.lookup("finder_port", value));
  EXPECT_EQ(timeouts.size(), 11u);
  EXPECT_EQ(VThread::scheduling_reporter.load(), &scheduling_report);
  EXPECT_EQ(VThread::rwlock_error_reporter(), &report_rwlock_misuse);
}

TEST(GlobalConfiguration, NoMonitorDatagramLeavesWhileTheSearchGoesOn) {
  // The monitor output of a registry of the test's own, sending to a group port of its own.
  VUtil::MonitorRegistry registry;
  MonitorNetworkSettings monitor;
  monitor.mcast_port = 41895;
  MulticastMonitorOutput output(registry, monitor);
  VUtil::Monitor udp("udp", registry);
  registry.enable("udp");
  UDPSocket receiver(16);
  // The receiver joins the group before anything is written; a line that escaped the suppression
  // would otherwise be missed unnoticed.
  ASSERT_TRUE(receiver.join(InetAddress(ipv4(239, 255, 255, 254), net_port(41895))));

  GlobalConfiguration::Options options;
  options.settings = FetchSettings{};
  // load() has to suppress this output instead of the process's own, as it is the one the udp
  // channel below writes to.
  options.output = &output;
  int attempts = 0;
  options.attempt = [&](ConfigMap&, double) {
    // Each attempt writes while the search is on. These lines must be dropped, not held back and
    // sent later.
    udp << "searching " << ++attempts << "\n";
    return attempts == 3;
  };
  GlobalConfiguration state(options);
  state.load();
  // load() has returned, so the suppression is lifted and this line is the first that may leave.
  udp << "found\n";

  VType::DynamicMemoryBuffer got(16);
  InetAddress from;
  ASSERT_TRUE(receiver.receive(got, from, VThread::now() + VThread::from_seconds(5)));
  // A leaked "searching" line would have been sent earlier and would normally arrive in place of
  // this one. The comparison skips the four bytes in front of the text.
  EXPECT_EQ(std::string(got.bytes().begin() + 4, got.bytes().end()), "udp: found\n");
  // A short further wait shows that nothing follows, such as search lines released late.
  EXPECT_FALSE(receiver.receive(got, from, VThread::now() + VThread::from_seconds(0.2)));
  VThread::scheduling_reporter = nullptr;
  VThread::set_rwlock_error_reporter(nullptr);
}

TEST(GlobalConfiguration, RwlockMisuseIsReportedOnTheFatalChannel) {
  testing::Capture fatal("fatal");
  // The reporter is called directly, so no lock has to be misused to see its text.
  report_rwlock_misuse("calling write unlock but thread is not the writer");
  EXPECT_THAT(fatal.lines,
              ElementsAre("rwlock in inconsistent state calling write unlock but thread is not "
                          "the writer"));
}

TEST(GlobalConfiguration, NotInstalledUnlessAProgramAsks) {
  std::string value;
  // This holds only while no test installs the source in this process, which is why the tests
  // below do so in children.
  EXPECT_FALSE(VConfig::global_lookup("finder_port", value));  // nothing waits for a server
  EXPECT_THAT(value, IsEmpty());
}

void write_text(const std::string& path, const char* text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // A fatal assertion returns from this helper only, and works here because the helper returns
  // void. The caller goes on even if the file was not written.
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text, f);
  std::fclose(f);
}

// In a child: the machine file alone decides whether the global source is installed.
int install_with_machine_file(const std::string& machine_file, bool want_installed) {
  // The environment is set before the first parameter is read in this function, so the switch is
  // looked up with these paths in effect.
  setenv("VREGISTRY_MACHINE", "/nonexistent", 1);
  setenv("VCONFIG", machine_file.c_str(), 1);
  const bool installed = install_global_configuration();
  // Each failed check has its own exit code, so the code seen by the parent tells which one it
  // was.
  if (installed != want_installed) return 2;
  std::string value;
  // Left out, a lookup that may use the global source returns at once, finding nothing.
  if (!installed && VConfig::global_lookup("finder_port", value)) return 3;
  return 0;
}

TEST(GlobalConfiguration, DisableGlobalConfigurationKeepsTheSourceOut) {
  // In this style the child starts the test binary afresh instead of going on from a fork, so it
  // does not inherit what the parent has already read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  port::TempDir dir("global_configuration_test_");
  const std::string path = dir.path() + "/machine.conf";
  for (const auto& [text, installed] :
       {std::pair{"disable_global_configuration: 1\n", false},
        std::pair{"disable_global_configuration: 0\n", true}, std::pair{"", true}}) {
    SCOPED_TRACE(text);
    // The file has to be complete before the child starts, so it is rewritten for each case first.
    write_text(path, text);
    // _Exit ends the child with the returned code and runs neither static destructors nor exit
    // handlers.
    EXPECT_EXIT(std::_Exit(install_with_machine_file(path, installed)),
                ::testing::ExitedWithCode(0), "");
  }
}

// In a child: what a fetch goes by comes from the local sources only, even with a
// global source installed that holds every name.
int global_asked = 0;
// Counts every call, so that a single read through the global source is noticed even if its answer
// would do no harm.
bool holds_everything(std::string_view, std::string& value) {
  ++global_asked;
  value = "0";
  return true;
}

int settings_from_machine_file(const std::string& machine_file) {
  setenv("VREGISTRY_MACHINE", "/nonexistent", 1);
  setenv("VCONFIG", machine_file.c_str(), 1);
  // Removed so that a prefix set in the environment of the test run cannot stand in for the one in
  // the machine file.
  unsetenv("VPREFIX");
  VConfig::set_global_lookup(&holds_everything);
  const FetchSettings s = FetchSettings::from_parameters();
  // Checked first, so that a read of the global source is reported as such and not as one of the
  // wrong values below.
  if (global_asked != 0) return 2;
  // The file lists the address without a port; the expected entry carries 49980 in network order,
  // taken from the settings' default port.
  if (!s.cluster || s.cluster_servers != std::set{InetAddress(ipv4(10, 0, 0, 7), net_port(49980))})
    return 3;
  if (!s.disable_dns || s.dns_name != "config.example" || !s.trace) return 4;
  if (s.prefix != "beta" || s.port != kConfigServerPort) return 5;
  return 0;
}

TEST(FetchSettings, ReadFromTheLocalSourcesOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  port::TempDir dir("global_configuration_test_");
  const std::string path = dir.path() + "/machine.conf";
  // Every value differs from the default in FetchSettings, so a parameter that is not read shows
  // up as a failure.
  write_text(path,
             "server_unicast_addresses: 10.0.0.7\ndisable_dns: 1\nconfig_server_dns_name: "
             "config.example\ntrace_config_protocol: 1\nplatform_prefix: beta\n");
  EXPECT_EXIT(std::_Exit(settings_from_machine_file(path)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace VIO
