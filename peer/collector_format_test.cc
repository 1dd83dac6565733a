#include "vornhalt/peer/collector_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vornhalt/testing/test_capture.h"

namespace VPeer {
namespace {

using Bytes = std::vector<uint8_t>;

using VIO::testing::hex;

// The prefix marks a refusal, so one expected string can stand for either outcome.
std::string health_line(const Bytes& datagram) {
  std::vector<HealthField> fields;
  std::string error;
  if (!parse_health_event(datagram, fields, error)) return "error: " + error;
  return format_health_fields(fields);
}

// Offsets in the expected errors count from the start of the datagram. In the last row the text
// field takes 1 + 4 + 1 + 4 + 1 = 11 bytes after the 4-byte header, so the time field that is cut
// short starts at 15. The row with length FFFFFFFF claims far more text than the one byte left,
// and must fail as cut short like any other.
TEST(CollectorFormat, HealthEventsPrintAsTypedFields) {
  struct Case {
    const char* datagram;
    const char* line;
  } cases[] = {
      // The layout's own example: text "host" = "a".
      {"61 5A 00 02 01 00 00 00 04 68 6F 73 74 00 00 00 01 61", "host=\"a\""},
      {"615A0002", ""},
      // count, double (little-endian 210.0), time (1750000000 s), double 950.0.
      {"615A0002 04 00000001 45 0000000C  02 00000001 4D 0000000000406A40"
       "  00 18493FBA64EF0000  02 00000001 58 0000000000B08D40",
       "E=12 M=210.0 time=2025-06-15T15:06:40.000000000Z X=950.0"},
      {"615A0002 02 00000001 64 000000000000F87F  02 00000001 65 9A9999999999B93F", "d=nan e=0.1"},
      {"615A0002 00 FFFFFFFFFFFFFFFF", "time=1969-12-31T23:59:59.999999999Z"},
      // Bytes that could act on a terminal are escaped.
      {"615A0002 01 00000002 6B0A 00000005 1B5B32224A", "k\\n=\"\\x1B[2\\\"J\""},
      // Malformed events are refused with the reason.
      {"", "error: health event of 0 bytes has no header"},
      {"615A00", "error: health event of 3 bytes has no header"},
      {"615B0002", "error: not a health event (magic 24923)"},
      {"615A0001", "error: health event of unknown version 1"},
      {"615A0002 03 00000001 6B", "error: health event field of unknown kind 3 at offset 4"},
      {"615A0002 01 00000004 686F7374 FFFFFFFF 61",
       "error: health event field at offset 4 is cut short"},
      {"615A0002 01 00000001 6B 00000001", "error: health event field at offset 4 is cut short"},
      {"615A0002 04 00000001 6B 0000", "error: health event field at offset 4 is cut short"},
      {"615A0002 01 00000001 6B 00000001 76 00 0102",
       "error: health event field at offset 15 is cut short"},
  };
  for (const Case& c : cases) {
    // All rows share one expectation, so the trace is what tells which datagram failed.
    SCOPED_TRACE(c.datagram);
    EXPECT_EQ(health_line(hex(c.datagram)), c.line);
  }
}

// Surplus bytes are refused just as missing ones are: a length of 2 followed by three bytes is an
// error, not a two-byte text. In the row with two line feeds only the last is dropped, and the
// first prints escaped.
TEST(CollectorFormat, MonitorDatagramsCarryExactlyTheirLength) {
  struct Case {
    const char* datagram;
    const char* printed;  // or the error
  } cases[] = {
      {"0000000D 7564703A2073746172746564 0A", "udp: started"},
      {"00000000", ""},
      {"00000004 613A2007", "a: \\x07"},  // no final line feed: printed as it is
      {"00000005 610A621B0A", "a\\nb\\x1B"},
      {"", "monitor datagram of 0 bytes is shorter than its length field"},
      {"000000", "monitor datagram of 3 bytes is shorter than its length field"},
      // A line too long for the sender's buffer left only the length.
      {"0000FFF0", "monitor datagram says 65520 bytes of text but carries 0"},
      {"00000002 616263", "monitor datagram says 2 bytes of text but carries 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.datagram);
    std::string_view text;
    std::string error;
    // The bytes need a named owner because text is a view into them and is read after the parse.
    const Bytes d = hex(c.datagram);
    const std::string got =
        parse_monitor_datagram(d, text, error) ? printable_monitor_text(text) : error;
    EXPECT_EQ(got, c.printed);
  }
}

TEST(CollectorFormat, UtcTimes) {
  EXPECT_EQ(format_utc(0), "1970-01-01T00:00:00.000000000Z");
  EXPECT_EQ(format_utc(1750000000123456789), "2025-06-15T15:06:40.123456789Z");
  // The smallest step below zero makes both the second and the day borrow.
  EXPECT_EQ(format_utc(-1), "1969-12-31T23:59:59.999999999Z");
  // Here the remainder -854775808 becomes 145224192 and the second drops to -9223372037, which is
  // second 763 of day -106752, or 00:12:43.
  EXPECT_EQ(format_utc(INT64_MIN), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(format_utc(INT64_MAX), "2262-04-11T23:47:16.854775807Z");
}

}  // namespace
}  // namespace VPeer
