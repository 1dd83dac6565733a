#include "vornhalt/port/net_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace port {
namespace {

// Lays the octets out in memory order, which is network byte order whatever the host's own order
// is.
uint32_t quad(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t v;
  __builtin_memcpy(&v, bytes, 4);
  return v;
}

TEST(NetHost, ParseAndFormatAddresses) {
  struct Case {
    const char* text;
    std::optional<uint32_t> address;
  } cases[] = {
      {"10.1.2.3", quad(10, 1, 2, 3)},    {"0.0.0.0", 0u},
      {"127.1", quad(127, 0, 0, 1)},  // the short forms of the classic call
      {"0x7f.0.0.2", quad(127, 0, 0, 2)}, {"", std::nullopt},
      {"localhost", std::nullopt},        {"1.2.3.4.5", std::nullopt},
      {"255.255.255.255", std::nullopt},
  };
  // In a short form the last number fills the remaining octets, so "127.1" reads as 127.0.0.1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ipv4(c.text), c.address);
  }
  EXPECT_EQ(ipv4_text(quad(192, 168, 0, 255)), "192.168.0.255");
}

TEST(NetHost, AdapterListHasLoopback) {
  bool found = false;
  for (const Ipv4Adapter& a : ipv4_adapters()) {
    if (a.name != "lo") continue;
    found = true;
    EXPECT_EQ(a.address, quad(127, 0, 0, 1));
    EXPECT_EQ(a.netmask, quad(255, 0, 0, 0));
    EXPECT_EQ(a.broadcast, 0u);  // loopback has no broadcast address of its own
    EXPECT_TRUE(a.loopback);
    EXPECT_FALSE(a.ethernet);
  }
  EXPECT_TRUE(found);
  std::string other;
  if (!only_loopback_visible(&other)) {
    EXPECT_NE(other, "lo");
  }
}

TEST(NetHost, LookupOfNumericAndMissingNames) {
  // A numeric name is converted without asking a name server.
  const auto found = lookup_ipv4("127.0.0.7");
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0], quad(127, 0, 0, 7));
  // The .invalid domain is reserved and never resolves.
  EXPECT_FALSE(lookup_ipv4("no-such-host.invalid").has_value());
  // 5000 ms is only an upper bound; the wait ends as soon as the answer arrives.
  const auto within = lookup_ipv4_within("127.0.0.8", 5000);
  ASSERT_TRUE(within.has_value());
  EXPECT_EQ(*within, std::vector<uint32_t>{quad(127, 0, 0, 8)});
  EXPECT_FALSE(lookup_ipv4_within("no-such-host.invalid", 5000).has_value());
  const auto name = host_name();
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace port
