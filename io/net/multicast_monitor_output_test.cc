#include "vornhalt/io/net/multicast_monitor_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/net/network_mode.h"
#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/testing/loopback_guard_gtest.h"
#include "vornhalt/testing/temp_dir.h"
#include "vornhalt/testing/test_capture.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/util/monitor.h"
#include "vornhalt/util/monitor_registry.h"

namespace VIO {
namespace {

// test ports: 41871-41872 (scripts/check-test-ports.sh)

using testing::hex;
using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const VType::MemoryBuffer& b) { return Bytes(b.bytes().begin(), b.bytes().end()); }

TEST(MonitorDatagram, LengthThenTextEndingInALineFeed) {
  struct Case {
    uint32_t capacity;
    const char* channel;
    const char* line;
    const char* expected;
  } cases[] = {
      {kMonitorDatagramCapacity, "udp", "started", "0000000D 7564703A2073746172746564 0A"},
      {kMonitorDatagramCapacity, "", "", "00000003 3A20 0A"},
      // Too long for the buffer: cut, still ending in a line feed.
      {12, "udp", "started", "00000008 7564703A207374 0A"},
      {5, "udp", "started", "00000001 0A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    VType::InternalMemoryBuffer buffer(c.capacity);
    buffer.set_length(3);  // left over from an earlier line
    write_monitor_datagram(buffer, c.channel, c.line);
    EXPECT_EQ(bytes_of(buffer), hex(c.expected));
  }
}

TEST(MonitorDestination, UnicastSettingsOverrideTheGroup) {
  struct Case {
    const char* unicast;
    const char* local_unicast;
    InetAddress expected;
  } cases[] = {
      {"", "", InetAddress(ipv4(239, 255, 255, 254), net_port(49979))},
      {"10.0.0.6", "", InetAddress(ipv4(10, 0, 0, 6), net_port(5000))},
      {"", "10.0.0.5", InetAddress(ipv4(10, 0, 0, 5), net_port(5000))},
      {"10.0.0.6", "10.0.0.5", InetAddress(ipv4(10, 0, 0, 5), net_port(5000))},
      {"", "no-such-host.invalid", InetAddress(0, net_port(5000))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.unicast) + "/" + c.local_unicast);
    MonitorNetworkSettings s;
    s.unicast_address = c.unicast;
    s.local_unicast_address = c.local_unicast;
    s.unicast_port = 5000;
    EXPECT_EQ(monitor_destination(s), c.expected);
  }
}

// An output of a registry of its own sending to a group on a port of the test's own
// (tests run in parallel in one network namespace), and a socket in that group.
class MonitorOutputTest : public ::testing::Test {
 protected:
  MonitorNetworkSettings settings(uint16_t port, bool no_network) {
    MonitorNetworkSettings s;
    s.no_network = no_network;
    s.mcast_port = port;
    EXPECT_TRUE(receiver_.join(InetAddress(ipv4(239, 255, 255, 254), net_port(port))));
    return s;
  }
  // The next datagram within `seconds`, empty when none came.
  Bytes next(double seconds = 5) {
    VType::DynamicMemoryBuffer got(16);
    InetAddress from;
    if (!receiver_.receive(got, from, VThread::now() + VThread::from_seconds(seconds))) return {};
    return bytes_of(got);
  }

  VUtil::MonitorRegistry registry_;
  UDPSocket receiver_{16};
};

TEST_F(MonitorOutputTest, EachLineIsOneDatagramAndSuppressedLinesAreLost) {
  MulticastMonitorOutput output(registry_, settings(41871, false));
  VUtil::Monitor udp("udp", registry_);
  registry_.enable("udp");
  EXPECT_FALSE(output.destination().has_value());  // no sender before the first line
  udp << "started\n";
  EXPECT_EQ(next(), hex("0000000D 7564703A2073746172746564 0A"));
  EXPECT_EQ(output.destination(), InetAddress(ipv4(239, 255, 255, 254), net_port(41871)));

  output.suppress(true);
  output.suppress(true);
  udp << "hidden\n";
  output.suppress(false);
  udp << "still hidden\n";
  output.suppress(false);
  udp << "shown\n";
  EXPECT_EQ(next(), hex("0000000B 7564703A2073686F776E 0A"));
  EXPECT_EQ(next(0.2), Bytes{});
}

TEST_F(MonitorOutputTest, NoNetworkSendsNothing) {
  MulticastMonitorOutput output(registry_, settings(41872, true));
  VUtil::Monitor udp("udp", registry_);
  registry_.enable("udp");
  udp << "started\n";
  EXPECT_EQ(next(0.2), Bytes{});
  EXPECT_FALSE(output.destination().has_value());
}

TEST(MulticastMonitorOutput, CreatedByTheNetworkStartUp) {
  network_startup();
  EXPECT_NE(MulticastMonitorOutput::existing(), nullptr);
}

// The process's output, with its settings from the parameters (in a child, whose
// configuration store reads the given machine file): the "warning" line arrives unless
// monitor_no_network is set.
int warning_reaches_the_group(const std::string& machine_file, bool expected) {
  setenv("VREGISTRY_MACHINE", "/nonexistent", 1);
  setenv("VCONFIG", machine_file.c_str(), 1);
  UDPSocket receiver(16);
  if (!receiver.join(InetAddress(ipv4(239, 255, 255, 254), net_port(41874)))) return 2;
  network_startup();
  VUtil::channels::warning() << "hello\n";
  VType::DynamicMemoryBuffer got(16);
  InetAddress from;
  const bool arrived =
      receiver.receive(got, from, VThread::now() + VThread::from_seconds(expected ? 5 : 0.3));
  if (arrived != expected) return 3;
  if (arrived && bytes_of(got) != hex("0000000F 7761726E696E673A2068656C6C6F 0A")) return 4;
  return 0;
}

TEST(MulticastMonitorOutput, ProcessOutputFollowsTheParameters) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  port::TempDir dir("monitor_output_test_");
  for (bool no_network : {false, true}) {
    SCOPED_TRACE(no_network);
    const std::string path = dir.path() + "/machine.conf";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "monitor_mcast_port: 41874\nmonitor_no_network: %d\n", no_network ? 1 : 0);
    std::fclose(f);
    EXPECT_EXIT(std::_Exit(warning_reaches_the_group(path, !no_network)),
                ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace VIO
