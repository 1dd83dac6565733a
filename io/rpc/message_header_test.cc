#include "vornhalt/io/rpc/message_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VIO {
namespace {

std::vector<uint8_t> wire(const MessageHeader& h) {
  VType::DynamicMemoryBuffer buffer(64);
  VType::MemorySink sink(&buffer, false);
  EXPECT_TRUE(h.write(sink));
  return {buffer.data(), buffer.data() + buffer.length()};
}

bool parse(std::vector<uint8_t> bytes, MessageHeader& h, uint32_t* left = nullptr) {
  VType::ExternalMemoryBuffer buffer(static_cast<uint32_t>(bytes.size()), bytes.data(),
                                     static_cast<uint32_t>(bytes.size()), false);
  VType::MemorySource source(&buffer, false);
  const bool ok = h.read(source);
  if (left != nullptr) *left = source.available();
  return ok;
}

MessageHeader sample() {
  MessageHeader h;
  h.id = Id{0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10, 0x11121314};
  h.kind = kData;
  h.count = 10;
  h.index = 3;
  h.oneway = true;
  return h;
}

TEST(MessageHeader, WireFormIsTheLayoutByteForByte) {
  const std::vector<uint8_t> expected = {
      0x5B, 0x02,                                            // "[", version
      0x5B, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // id "[", host, seconds
      0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10,        // nanoseconds, process
      0x11, 0x12, 0x13, 0x14, 0x5D,                          // sequence, "]"
      0x00,                                                  // kind DATA
      0x00, 0x00, 0x00, 0x0A,                                // count
      0x00, 0x00, 0x00, 0x03,                                // index
      0x01,                                                  // oneway
      0x5D};
  EXPECT_EQ(expected.size(), MessageHeader::kWireSize);
  EXPECT_EQ(wire(sample()), expected);

  MessageHeader back;
  uint32_t left = 99;
  std::vector<uint8_t> with_body = expected;
  with_body.push_back(0xAB);
  ASSERT_TRUE(parse(with_body, back, &left));
  EXPECT_EQ(left, 1u);
  EXPECT_EQ(back.id, sample().id);
  EXPECT_EQ(back.kind, kData);
  EXPECT_EQ(back.count, 10);
  EXPECT_EQ(back.index, 3);
  EXPECT_TRUE(back.oneway);
}

TEST(MessageHeader, NegativeCountsAreBigEndianTwosComplement) {
  MessageHeader h;
  h.kind = kNak;
  h.count = -2;
  h.index = INT32_MIN;
  const std::vector<uint8_t> w = wire(h);
  EXPECT_EQ(std::vector<uint8_t>(w.begin() + 24, w.begin() + 34),
            (std::vector<uint8_t>{0x03, 0xFF, 0xFF, 0xFF, 0xFE, 0x80, 0x00, 0x00, 0x00, 0x00}));
}

TEST(MessageHeader, TextForm) {
  MessageHeader h = sample();
  const std::string id = id_text(h.id);
  ASSERT_EQ(id.size(), 27u);
  EXPECT_EQ(h.text(), "[V2;DATA;" + id + ";3/10;oneway]");
  h.oneway = false;
  EXPECT_EQ(h.text(), "[V2;DATA;" + id + ";3/10]");
  const char* names[] = {"DATA", "RESPONSE", "REQUEST", "NAK", "ACK", "BACKOFF", "ILLEGAL"};
  for (uint8_t k = 0; k < 7; ++k) EXPECT_EQ(kind_name(k), names[k]);
  EXPECT_EQ(kind_name(255), "ILLEGAL");
}

TEST(MessageHeader, BadInputLeavesANullId) {
  std::vector<uint8_t> good = wire(sample());
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool ok;
  };
  std::vector<Case> cases = {
      {"empty", {}, false},
      {"truncated after the id", std::vector<uint8_t>(good.begin(), good.begin() + 26), false},
      {"oneway byte 2", good, false},
      {"missing end", good, false},
      {"other version with empty record", {0x5B, 0x03, 0x5B, 0x5D, 0x5D}, true},
      {"other version with body", {0x5B, 0x01, 0x5B, 0x01, 0x5D}, false},
  };
  cases[2].bytes[33] = 2;
  cases[3].bytes[34] = 0x00;
  for (const Case& c : cases) {
    MessageHeader h;
    EXPECT_EQ(parse(c.bytes, h), c.ok) << c.what;
    EXPECT_TRUE(h.id.null()) << c.what;
  }
}

}  // namespace
}  // namespace VIO
