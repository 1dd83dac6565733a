#include "vornhalt/io/net/inet_address.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <vector>

#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VIO {
namespace {

TEST(InetAddress, FieldsAreInNetworkOrder) {
  const InetAddress a(ipv4(10, 1, 2, 3), net_port(49981));
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&a.address);
  EXPECT_EQ(bytes[0], 10);
  EXPECT_EQ(bytes[3], 3);
  const uint8_t* port = reinterpret_cast<const uint8_t*>(&a.port);
  EXPECT_EQ(port[0], 49981 >> 8);
  EXPECT_EQ(port[1], 49981 & 0xff);
  EXPECT_EQ(host_port(a.port), 49981);
  std::ostringstream text;
  text << a;
  EXPECT_EQ(text.str(), "10.1.2.3:49981");
  EXPECT_EQ(address_text(ipv4(239, 255, 255, 254)), "239.255.255.254");
}

TEST(InetAddress, MulticastTest) {
  struct Case {
    uint8_t first;
    bool multicast;
  } cases[] = {{223, false}, {224, true}, {239, true}, {240, false}, {127, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.first});
    EXPECT_EQ(InetAddress(ipv4(c.first, 1, 2, 3), 0).is_multicast(), c.multicast);
  }
}

// Sets order by the stored bytes read as one unsigned number, then the port likewise;
// on a little-endian machine the last octet weighs most.
TEST(InetAddress, OrderingFollowsTheStoredBytes) {
  const InetAddress a(ipv4(10, 0, 0, 2), net_port(1));
  const InetAddress b(ipv4(11, 0, 0, 1), net_port(1));
  const InetAddress c(ipv4(11, 0, 0, 1), net_port(256));
  EXPECT_EQ(a < b, a.address < b.address);
  EXPECT_EQ(b < c, b.port < c.port);
  std::set<InetAddress> s = {a, b, c, InetAddress(ipv4(10, 0, 0, 2), net_port(1))};
  EXPECT_EQ(s.size(), 3u);
}

TEST(InetAddress, WireFormIsSixRawBytes) {
  VType::DynamicMemoryBuffer buffer(16);
  {
    VType::MemorySink sink(&buffer, false);
    ASSERT_TRUE(put_inet_address(sink, InetAddress(ipv4(192, 168, 1, 20), net_port(0x1234))));
  }
  ASSERT_EQ(buffer.length(), 6u);
  const std::vector<uint8_t> want = {192, 168, 1, 20, 0x12, 0x34};
  EXPECT_EQ(std::vector<uint8_t>(buffer.data(), buffer.data() + 6), want);

  VType::MemorySource source(&buffer, false);
  InetAddress back;
  ASSERT_TRUE(get_inet_address(source, back));
  EXPECT_EQ(back, InetAddress(ipv4(192, 168, 1, 20), net_port(0x1234)));
  // A short read fails and leaves the address alone.
  buffer.set_length(5);
  VType::MemorySource short_source(&buffer, false);
  InetAddress untouched(ipv4(1, 2, 3, 4), 7);
  EXPECT_FALSE(get_inet_address(short_source, untouched));
  EXPECT_EQ(untouched, InetAddress(ipv4(1, 2, 3, 4), 7));
}

TEST(InetAddress, ResolveHostForms) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t address;
  } cases[] = {
      {"10.0.0.1", true, ipv4(10, 0, 0, 1)},
      {" 10.0.0.1", true, ipv4(10, 0, 0, 1)},  // leading blanks are skipped
      {"\t 127.0.0.5", true, ipv4(127, 0, 0, 5)},
      {"0.0.0.0", true, 0},                          // zero parses as no address: looked up
      {"no-such-host.invalid", false, 0xffffffffu},  // a failed lookup keeps the parse
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ResolvedHost r = resolve_host(c.text);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.address, c.address);
  }
  // The text constructor takes the address only when the lookup succeeded.
  EXPECT_EQ(InetAddress(" 10.0.0.1", 5000), InetAddress(ipv4(10, 0, 0, 1), net_port(5000)));
  EXPECT_EQ(InetAddress("no-such-host.invalid", 5000), InetAddress(0, net_port(5000)));
  EXPECT_EQ(host_address_text("no-such-host.invalid"), "");
  EXPECT_EQ(host_address_text("127.0.0.1"), "");  // only the loopback address: none
}

}  // namespace
}  // namespace VIO
