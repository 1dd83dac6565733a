/*
 * Writers and reader are each checked against wire bytes spelled out in hex, not against one
 * another, so a mistake shared by both still shows. sample_header() and kHeaderBytes describe the
 * same header, once as fields and once as bytes, and must change together. packet_bytes() builds
 * the expected packet, and written() collects what a writer really produces.
 */
#include "vornhalt/io/srm/srm_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VIO {
namespace {

// Skips whatever is not a hex digit, so the constants can be spaced by field. Digits are taken in
// pairs and an odd last one is dropped: "de a" gives the single byte 0xde.
std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Version and type keep their defaults; each packet writer sets the type on its own copy.
SRMPacketHeader sample_header() {
  SRMPacketHeader h;
  h.group = InetAddress(ipv4(239, 1, 2, 3), net_port(5000));
  h.session = Id{1, 2, 3, 4, 5};
  h.source = InetAddress(ipv4(10, 0, 0, 9), net_port(6000));
  h.sequence = 0x01020304;
  h.platform_tag = make_srm_platform_tag("abc");
  return h;
}

// The header as laid out by the protocol, field by field.
const char* const kHeaderBytes =
    "02"                                                               // version
    "ef010203 1388"                                                    // group 239.1.2.3:5000
    "5b 00000001 00000002 00000003 00000004 00000005 5d"               // session
    "0a000009 1770"                                                    // source 10.0.0.9:6000
    "01020304";                                                        // sequence
// Separate from kHeaderBytes because the type byte, which differs by case, sits between the two.
const char* const kTagBytes = "616263 00000000 00000000 00000000 00";  // "abc", zero-padded

// The sizes add up to the header: 39 bytes before the type, 1 for the type and 16 for the tag make
// 56.
std::vector<uint8_t> packet_bytes(const std::string& type, const std::string& payload) {
  return hex(std::string(kHeaderBytes) + type + kTagBytes + payload);
}

// A failed write is reported but does not stop the test; the bytes written so far are still
// returned for comparison.
template <class Write>
std::vector<uint8_t> written(Write&& write) {
  VType::DynamicMemoryBuffer buffer(16);
  VType::MemorySink sink(&buffer, false);
  EXPECT_TRUE(write(sink));
  return {buffer.data(), buffer.data() + buffer.length()};
}

// One header serves all four cases, so the expected packets differ only in type byte and payload:
// 1000 is 000003e8 and 12 is 0000000c.
TEST(SRMPacketTest, EveryKindMatchesTheLayoutByteForByte) {
  const SRMPacketHeader h = sample_header();
  const uint8_t data[] = {0xde, 0xad, 0xbe};
  struct Case {
    const char* name;
    std::vector<uint8_t> got;
    std::vector<uint8_t> want;
  } cases[] = {
      {"DATA", written([&](VType::Sink& s) { return write_srm_data(s, h, data); }),
       packet_bytes("00", "deadbe")},
      {"PULSE", written([&](VType::Sink& s) { return write_srm_pulse(s, h, 1000); }),
       packet_bytes("01", "000003e8")},
      {"NAK", written([&](VType::Sink& s) { return write_srm_nak(s, h, 12); }),
       packet_bytes("02", "0000000c")},
      {"NAV", written([&](VType::Sink& s) { return write_srm_nav(s, h); }), packet_bytes("03", "")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
    // The comparison above lets the test go on after a mismatch, so the length is asserted before
    // byte 39 is indexed.
    ASSERT_GE(c.got.size(), kSRMHeaderSize) << c.name;
    EXPECT_EQ(c.got[39], c.want[39]) << c.name << ": type at offset 39";
  }
  EXPECT_EQ(packet_bytes("03", "").size(), kSRMHeaderSize);
}

TEST(SRMPacketTest, HeaderReadsBackAndFailsOnEveryTruncation) {
  const std::vector<uint8_t> bytes = packet_bytes("01", "000003e8");
  for (uint32_t n = 0; n <= kSRMHeaderSize; ++n) {
    // The buffer exposes just the first n bytes, so the source runs out there although the vector
    // holds the whole packet.
    VType::ExternalMemoryBuffer b(n, const_cast<uint8_t*>(bytes.data()), n, false);
    VType::MemorySource source(&b, false);
    SRMPacketHeader h;
    const bool ok = read_srm_header(source, h);
    EXPECT_EQ(ok, n == kSRMHeaderSize) << n;
    if (!ok) continue;
    const SRMPacketHeader want = sample_header();
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(h.group, want.group);
    EXPECT_EQ(h.session, want.session);
    EXPECT_EQ(h.source, want.source);
    EXPECT_EQ(h.sequence, want.sequence);
    EXPECT_EQ(h.kind(), SRMPacketType::pulse);
    EXPECT_EQ(h.platform_tag, want.platform_tag);
    uint32_t window = 0;
    // Taken from the vector, since the source's buffer ends with the header.
    EXPECT_TRUE(read_srm_word(std::span(bytes).subspan(kSRMHeaderSize), window));
    EXPECT_EQ(window, 1000u);
  }
}

TEST(SRMPacketTest, SessionWithoutItsBracketsIsRejected) {
  std::vector<uint8_t> bytes = packet_bytes("00", "");
  // Offset 7 follows the version (1) and the group (6). The length stays 56, so the failure can
  // come only from the bracket.
  bytes[7] = 0x00;  // the "[" that opens the session
  VType::ExternalMemoryBuffer b(static_cast<uint32_t>(bytes.size()), bytes.data(),
                                static_cast<uint32_t>(bytes.size()), false);
  VType::MemorySource source(&b, false);
  SRMPacketHeader h;
  EXPECT_FALSE(read_srm_header(source, h));
}

TEST(SRMPacketTest, PlatformTagKeepsFifteenBytesAndEndsWithZero) {
  const SRMPlatformTag t = make_srm_platform_tag("0123456789abcdefXYZ");
  EXPECT_EQ(std::string(t.begin(), t.begin() + 15), "0123456789abcde");
  EXPECT_EQ(t[15], 0);
  // The explicit length of 5 keeps the bytes after the zero in the view; a plain literal would end
  // at the zero and test nothing.
  const SRMPlatformTag z = make_srm_platform_tag(std::string_view("ab\0cd", 5));
  EXPECT_EQ(z, make_srm_platform_tag("ab"));
}

TEST(SRMPacketTest, ShortWordPayloadIsNotRead) {
  const uint8_t three[] = {0, 0, 1};
  // A nonzero start value shows that the failed read left it alone.
  uint32_t v = 77;
  EXPECT_FALSE(read_srm_word(three, v));
  EXPECT_EQ(v, 77u);
}

}  // namespace
}  // namespace VIO
