#include "vornhalt/service/service_finder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "vornhalt/io/net/network_mode.h"
#include "vornhalt/testing/loopback_guard_gtest.h"
#include "vornhalt/testing/test_machine_file.h"
#include "vornhalt/testing/ttl_listener.h"

namespace VService {
namespace {

using VIO::InetAddress;
using VIO::ipv4;
using VIO::net_port;

constexpr uint32_t kGroup = ipv4(239, 195, 255, 255);

// A finder on its own port whose search sends one request and gives up after 50 ms,
// and a listener that counts what reaches the group.
struct FinderOnPort {
  explicit FinderOnPort(uint16_t port) : listener(kGroup, port), finder(settings(port)) {}
  static VIO::FinderSettings settings(uint16_t port) {
    VIO::FinderSettings s;
    s.timeout = s.retry_interval = VThread::from_seconds(0.05);
    s.group = InetAddress(kGroup, net_port(port));
    s.min_ttl = 4;
    s.max_ttl = 16;
    return s;
  }
  int datagrams() {
    int n = 0;
    while (listener.receive(0)) ++n;
    return n;
  }
  port::TtlListener listener;
  VIO::Finder finder;
};

TEST(ServiceFinderTest, AddressLiteralsAreUsedWithoutTraffic) {
  struct Case {
    const char* name;
    bool literal;
    InetAddress address;
  } cases[] = {
      {"10.0.0.5:7000", true, {ipv4(10, 0, 0, 5), net_port(7000)}},
      {"10.0.0.5:7000/udp", true, {ipv4(10, 0, 0, 5), net_port(7000)}},
      {"10.0.0.5:", true, {ipv4(10, 0, 0, 5), 0}},
      {"10.0.0.5", false, {}},         // no port
      {"db10.0.0.5:7000", false, {}},  // a letter before the colon
      {"VTESInternal%DB", false, {}},  // a service name
      {"0.0.0.0:7000", false, {}},     // resolves to address 0
  };
  FinderOnPort f(42201);
  ASSERT_TRUE(f.listener.ok());
  for (const Case& c : cases) {
    ServiceFinder finder(c.name, false, f.finder);
    InetAddress out(ipv4(1, 1, 1, 1), net_port(1));
    EXPECT_EQ(finder.find(out), c.literal) << c.name;
    EXPECT_EQ(finder.literal(), c.literal) << c.name;
    if (c.literal) {
      EXPECT_EQ(out, c.address) << c.name;
    }
    // A literal sends nothing; any other name is searched for (one request here).
    EXPECT_EQ(f.datagrams(), c.literal ? 0 : 1) << c.name;
  }
}

TEST(ServiceFinderTest, EmptyNameFailsAtOnce) {
  FinderOnPort f(42202);
  ServiceFinder finder("", true, f.finder);
  InetAddress out(ipv4(1, 1, 1, 1), net_port(1));
  EXPECT_FALSE(finder.find(out));
  EXPECT_EQ(out, InetAddress(ipv4(1, 1, 1, 1), net_port(1)));
  EXPECT_EQ(f.datagrams(), 0);
}

TEST(ServiceFinderTest, FoundAddressIsKeptUntilInvalidatedOrRenamed) {
  FinderOnPort f(42203);
  ServiceFinder finder("10.0.0.5:7000", false, f.finder);
  InetAddress out;
  ASSERT_TRUE(finder.find(out));
  finder.set_name("10.0.0.5:7000");  // the same name: nothing changes
  EXPECT_TRUE(finder.found());
  finder.set_name("10.0.0.6:7001");
  EXPECT_FALSE(finder.found());
  EXPECT_EQ(finder.name(), "10.0.0.6:7001");
  ASSERT_TRUE(finder.find(out));
  EXPECT_EQ(out, InetAddress(ipv4(10, 0, 0, 6), net_port(7001)));

  // A failed search leaves the handle not found; invalidate(false) takes the stored
  // address as known without searching again.
  finder.set_name("nosuchservice");
  EXPECT_FALSE(finder.find(out));
  EXPECT_EQ(f.datagrams(), 1);
  finder.invalidate(false);
  EXPECT_TRUE(finder.find(out));
  EXPECT_EQ(f.datagrams(), 0);
  finder.invalidate(true);
  EXPECT_FALSE(finder.find(out));
  EXPECT_EQ(f.datagrams(), 1);
}

// ":port" names this machine, whose address is known once the interface is chosen
// (here local mode's 127.0.0.1).
int port_alone_in_local_mode() {
  port::TestMachineFile config("");
  setenv("VLOCALMODE", "", 1);
  VIO::multicast_interface();
  InetAddress out;
  return address_literal(":7000", out) && out == InetAddress(ipv4(127, 0, 0, 1), net_port(7000))
             ? 0
             : 2;
}

TEST(ServiceFinderTest, PortAloneMeansThisMachine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(port_alone_in_local_mode()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace VService
