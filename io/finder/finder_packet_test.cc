/*
 * Checks the datagram layout in both directions against bytes assembled by hand, so a mistake
 * shared by the writing and reading functions would still show. header() and operator+ build the
 * expected datagram, written() collects what a put function emits, and read() passes raw bytes to
 * get_finder_packet and returns its verdict.
 */
#include "vornhalt/io/finder/finder_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VIO {
namespace {

using Bytes = std::vector<uint8_t>;

// Encodes the three integers high byte first, then the name. The length is taken from the name as
// given, with no limit, so a test can go past kFinderMaxName.
Bytes header(int32_t protocol, int32_t kind, const std::string& name) {
  Bytes b;
  for (int32_t v : {protocol, kind, static_cast<int32_t>(name.size())})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `n` must not exceed the size of `b`: the unsigned subtraction would wrap to a huge length.
Bytes without_last(Bytes b, size_t n) {
  b.resize(b.size() - n);
  return b;
}

template <class Write>
Bytes written(Write&& write) {
  VType::DynamicMemoryBuffer buffer(16);
  VType::MemorySink sink(&buffer, false);
  EXPECT_TRUE(write(sink));
  return Bytes(buffer.data(), buffer.data() + buffer.length());
}

// Passes `packet` on without resetting it, so a test can see what a read clears. The bytes are
// copied because the buffer is given a pointer to non-const data.
FinderDatagram read(const Bytes& bytes, FinderPacket& packet) {
  Bytes copy = bytes;
  VType::ExternalMemoryBuffer buffer(static_cast<uint32_t>(copy.size()), copy.data(),
                                     static_cast<uint32_t>(copy.size()), false);
  VType::MemorySource source(&buffer, false);
  return get_finder_packet(source, packet);
}

const InetAddress kService(ipv4(10, 1, 2, 3), net_port(49981));  // 0xC33D
const Bytes kServiceWire{10, 1, 2, 3, 0xC3, 0x3D};

TEST(FinderPacketTest, LayoutsOfRequestAndResponse) {
  EXPECT_EQ(written([](auto& s) { return put_finder_request(s, "pfxsvc", InetAddress{}); }),
            header(3, 1, "pfxsvc"));
  EXPECT_EQ(written([](auto& s) { return put_finder_request(s, "svc", kService); }),
            header(3, 1, "svc") + kServiceWire);
  EXPECT_EQ(written([](auto& s) { return put_finder_response(s, "svc", kService); }),
            header(3, 2, "svc") + kServiceWire);
  // A response carries its address even when that is zero.
  EXPECT_EQ(written([](auto& s) { return put_finder_response(s, "", InetAddress{}); }),
            header(3, 2, "") + Bytes(6, 0));
}

TEST(FinderPacketTest, ReadsWhatTheLayoutsSay) {
  // The same packet goes through all the reads. The first one sets has_address, so the request
  // without an address passes only if the reader clears it again.
  FinderPacket p;
  ASSERT_EQ(read(header(3, 2, "svc") + kServiceWire + Bytes{0xEE}, p), FinderDatagram::kResponse);
  EXPECT_EQ(p.name, "svc");
  EXPECT_EQ(p.address, kService);
  EXPECT_TRUE(p.has_address);

  ASSERT_EQ(read(header(3, 1, "svc"), p), FinderDatagram::kRequest);
  EXPECT_EQ(p.name, "svc");
  EXPECT_FALSE(p.has_address);
  ASSERT_EQ(read(header(3, 1, "svc") + kServiceWire, p), FinderDatagram::kRequest);
  EXPECT_EQ(p.address, kService);
  EXPECT_TRUE(p.has_address);

  // The limit is inclusive: 1024 bytes read whole here, and IgnoredDatagrams expects 1025 to be
  // malformed.
  const std::string longest(kFinderMaxName, 'n');
  ASSERT_EQ(read(header(3, 2, longest) + kServiceWire, p), FinderDatagram::kResponse);
  EXPECT_EQ(p.name, longest);
}

// In the "name cut short" case the header promises 7 bytes and 5 follow. The name must stay empty
// even then, not hold the part that was there.
TEST(FinderPacketTest, IgnoredDatagrams) {
  struct Case {
    const char* what;
    Bytes bytes;
    FinderDatagram result;
  } cases[] = {
      {"empty", {}, FinderDatagram::kOther},
      {"short header", {0, 0, 0, 3, 0, 0}, FinderDatagram::kOther},
      {"other protocol", header(4, 2, "svc") + kServiceWire, FinderDatagram::kOther},
      {"other kind", header(3, 3, "svc") + kServiceWire, FinderDatagram::kOther},
      {"name too long", header(3, 2, std::string(kFinderMaxName + 1, 'n')) + kServiceWire,
       FinderDatagram::kMalformed},
      {"name cut short", without_last(header(3, 2, "service"), 2), FinderDatagram::kMalformed},
      {"response without address", header(3, 2, "svc"), FinderDatagram::kMalformed},
      {"response with part of its address", header(3, 2, "svc") + Bytes{10, 1, 2},
       FinderDatagram::kMalformed},
  };
  for (const Case& c : cases) {
    FinderPacket p;
    EXPECT_EQ(read(c.bytes, p), c.result) << c.what;
    EXPECT_TRUE(p.name.empty()) << c.what;
  }
}

}  // namespace
}  // namespace VIO
