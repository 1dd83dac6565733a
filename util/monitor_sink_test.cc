/*
 * Checks what text a MonitorSink builds and when it leaves as lines, by looking in two places:
 * pending() for the unfinished line and a capturing output for the finished ones. Each test has
 * its own registry, so flags and outputs of the process registry play no part. The rendering tests
 * write to a channel that is never enabled, since the sink leaves that check to its callers.
 */
#include "vornhalt/util/monitor_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "vornhalt/util/monitor_output.h"
#include "vornhalt/util/monitor_registry.h"

namespace VUtil {
namespace {

using ::testing::ElementsAre;

class LineCapture : public MonitorOutput {
 public:
  // Detaches while the vector of lines still exists; the base destructor would do so only after it
  // is gone.
  ~LineCapture() override { detach(); }
  using MonitorOutput::MonitorOutput;
  void write_line(std::string_view channel, std::string_view line) override {
    lines.push_back(std::string(channel) + "|" + std::string(line));
  }
  std::vector<std::string> lines;
};

class MonitorSinkTest : public ::testing::Test {
 protected:
  // Declared first so that it is destroyed last: the output and the sink both hold a reference to
  // it and unregister in their destructors.
  MonitorRegistry registry;
  LineCapture out{registry};
  MonitorSink sink{"srm", registry};
};

TEST_F(MonitorSinkTest, RendersEachOperation) {
  struct Case {
    const char* what;
    std::function<bool(MonitorSink&)> write;
    std::string text;
  };
  const unsigned char bytes[] = {0x00, 0xab, 0x10};
  // The float case shows 0.1f widened to double, hence digits that differ from those of 0.1. The
  // explicit lengths 3 and 6 keep the zero byte, where a plain literal would end.
  const std::vector<Case> cases = {
      {"bytes", [&](MonitorSink& s) { return s.put_bytes(3, bytes); }, "00 ab 10  "},
      {"no bytes", [](MonitorSink& s) { return s.put_bytes(0, nullptr); }, " "},
      {"true", [](MonitorSink& s) { return s.put_bool(true); }, "true "},
      {"false", [](MonitorSink& s) { return s.put_bool(false); }, "false "},
      {"double", [](MonitorSink& s) { return s.put_double(0.1); }, "0.10000000000000000555 "},
      {"float", [](MonitorSink& s) { return s.put_float(0.1f); }, "0.10000000149011611938 "},
      {"double whole", [](MonitorSink& s) { return s.put_double(-2.0); }, "-2 "},
      {"uint64", [](MonitorSink& s) { return s.put_uint64(std::numeric_limits<uint64_t>::max()); },
       "18446744073709551615"},
      {"int64", [](MonitorSink& s) { return s.put_int64(std::numeric_limits<int64_t>::min()); },
       "-9223372036854775808"},
      {"uint16", [](MonitorSink& s) { return s.put_uint16(65535); }, "65535 "},
      {"int16", [](MonitorSink& s) { return s.put_int16(-2); }, "-2 "},
      {"uint32", [](MonitorSink& s) { return s.put_uint32(4294967295u); }, "4294967295 "},
      {"int32", [](MonitorSink& s) { return s.put_int32(-1); }, "-1 "},
      {"uint8", [](MonitorSink& s) { return s.put_uint8('A'); }, "A"},
      {"uint8 zero", [](MonitorSink& s) { return s.put_uint8(0); }, ""},
      {"int8", [](MonitorSink& s) { return s.put_int8('B'); }, "B "},
      {"int8 zero", [](MonitorSink& s) { return s.put_int8(0); }, ""},
      {"string", [](MonitorSink& s) { return s.put_string("a\"b"); }, "\"a\"b\" "},
      {"empty string", [](MonitorSink& s) { return s.put_string(""); }, "\"\" "},
      {"string with zero", [](MonitorSink& s) { return s.put_string(std::string("x\0y", 3)); },
       std::string("\"x\0y\" ", 6)},
      {"record", [](MonitorSink& s) { return s.put_begin().put_end().ok(); }, "[ ] "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh sink for each case, so pending() holds that case's text alone.
    MonitorSink s("srm", registry);
    EXPECT_TRUE(c.write(s));
    EXPECT_EQ(s.pending(), c.text);
  }
  // No case writes a newline, and destroying a sink with pending text sends nothing.
  EXPECT_TRUE(out.lines.empty());
}

TEST_F(MonitorSinkTest, SixtyFourBitIntegersRunTogether) {
  sink.put_int64(1);
  sink.put_int64(2);
  sink.put_uint64(3);
  EXPECT_EQ(sink.pending(), "123");
}

TEST_F(MonitorSinkTest, NewlineEndsTheLineAndItsBlankStartsTheNext) {
  sink.put_begin();
  sink.put_int32(7);
  sink.put_string("two\nlines");
  sink.put_end();
  // Completes the second line; the first already went out at the newline inside the string, which
  // leaves its closing quote to the second.
  sink.put_int8('\n');
  sink.put_uint16(5);
  sink.put_int8('\n');
  EXPECT_THAT(out.lines, ElementsAre("srm|[ 7 \"two", "srm|lines\" ] ", "srm| 5 "));
  EXPECT_EQ(sink.pending(), " ");
}

TEST_F(MonitorSinkTest, DeferredErrorSilencesTheSinkAndFailsOnlyByteBlocks) {
  sink.put_int32(1);
  // Set after the first write, so "1 " stays pending and shows that the error neither clears
  // earlier text nor lets the later newline send it.
  sink.set_error(VType::Sink::kWriteFailed);
  const unsigned char b = 1;
  EXPECT_FALSE(sink.put_bytes(1, &b));
  EXPECT_TRUE(sink.put_int32(2));
  EXPECT_TRUE(sink.put_string("x"));
  EXPECT_TRUE(sink.put_int8('\n'));
  EXPECT_TRUE(sink.put_double(1.0));
  EXPECT_EQ(sink.pending(), "1 ");
  EXPECT_TRUE(out.lines.empty());
}

TEST_F(MonitorSinkTest, SharesEnablementWithChannelsOfItsName) {
  EXPECT_FALSE(sink.enabled());
  registry.enable("srm");
  EXPECT_TRUE(sink.enabled());
  // Created after enable(), so its flag comes from the table, whereas the fixture's sink was
  // switched on in place.
  MonitorSink later("srm", registry);
  EXPECT_TRUE(later.enabled());
  EXPECT_FALSE(MonitorSink("other", registry).enabled());
}

}  // namespace
}  // namespace VUtil
