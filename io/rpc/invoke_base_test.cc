#include "vornhalt/io/rpc/invoke_base.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_source.h"

namespace VIO {
namespace {

struct Split {
  uint32_t length;
  bool local;
  std::vector<uint32_t> sizes;
};

TEST(InvokeBase, SplitsIntoViewsOfTheRequest) {
  const Split cases[] = {
      {0, false, {0}},
      {1, false, {1}},
      {1392, false, {1392}},
      {1393, false, {1392, 1}},
      {3 * 1392 + 5, false, {1392, 1392, 1392, 5}},
      {65419, true, {65419}},
      {65420, true, {65419, 1}},
  };
  for (const Split& c : cases) {
    VType::DynamicMemoryBuffer request(c.length + 1);
    for (uint32_t i = 0; i < c.length; ++i) request.data()[i] = static_cast<uint8_t>(i * 7);
    request.set_length(c.length);
    InvokeBase invoke(1472);
    EXPECT_EQ(invoke.max_part_size(), 1432);
    invoke.split_request(request, c.local);
    ASSERT_EQ(invoke.part_count(), c.sizes.size()) << c.length;
    EXPECT_EQ(invoke.first_part_size(), c.sizes[0]);
    uint32_t offset = 0;
    for (uint32_t i = 0; i < invoke.part_count(); ++i) {
      EXPECT_EQ(invoke.part(i).length(), c.sizes[i]);
      // A view, not a copy.
      if (c.sizes[i] > 0) {
        EXPECT_EQ(invoke.part(i).data(), request.data() + offset);
      }
      offset += c.sizes[i];
    }
  }
  InvokeBase invoke(1472);
  EXPECT_EQ(invoke.first_part_size(), 0u);
}

std::unique_ptr<VType::MemorySource> datagram(const std::string& body, uint32_t capacity) {
  auto buffer = std::make_unique<VType::DynamicMemoryBuffer>(capacity);
  std::copy(body.begin(), body.end(), buffer->data());
  buffer->set_length(static_cast<uint32_t>(body.size()));
  return std::make_unique<VType::MemorySource>(std::move(buffer));
}

std::string drain(VType::Source& s) {
  std::string out(s.available(), '\0');
  EXPECT_TRUE(s.get_bytes(static_cast<uint32_t>(out.size()), out.data()));
  EXPECT_TRUE(s.at_end());
  return out;
}

TEST(InvokeBase, ReassemblesInIndexOrderAndCompactsLateParts) {
  InvokeBase invoke(1472);
  PartSet missing;
  invoke.missing_response_parts(30, missing);
  EXPECT_EQ(missing, PartSet::first_n(30));
  std::string expected;
  for (int i = 29; i >= 0; --i) {
    std::string body = "part" + std::to_string(i) + ";";
    // The header is consumed before the part is stored.
    auto source = datagram("HEADER" + body, 65536);
    std::string header(6, '\0');
    ASSERT_TRUE(source->get_bytes(6, header.data()));
    invoke.store_response_part(static_cast<uint32_t>(i), std::move(source));
    expected = body + expected;
  }
  // A repeated part replaces the one held.
  auto again = datagram("part3;", 16);
  invoke.store_response_part(3, std::move(again));
  invoke.missing_response_parts(31, missing);
  EXPECT_EQ(missing, PartSet{30});
  EXPECT_EQ(invoke.response_bytes(), expected.size());
  auto response = invoke.take_response();
  ASSERT_TRUE(response);
  EXPECT_FALSE(invoke.has_response());
  EXPECT_EQ(drain(*response), expected);
  EXPECT_FALSE(invoke.take_response());
}

TEST(InvokeBase, DropsPartsBeyondAShrunkCount) {
  InvokeBase invoke(1472);
  for (uint32_t i = 0; i < 5; ++i) invoke.store_response_part(i, datagram(std::to_string(i), 8));
  invoke.drop_response_parts_from(3);
  EXPECT_EQ(invoke.response_part_count(), 3u);
  auto response = invoke.take_response();
  EXPECT_EQ(drain(*response), "012");
}

}  // namespace
}  // namespace VIO
