// Reading and printing what the collector receives: monitor datagrams and health events.
//
// Monitor datagram: uint32 n (big-endian), then exactly n bytes of text, which ends in
// a line feed. Health event: the layout of io/health/health_format.h.
//
// Received bytes are outside input: the parsers read only within the datagram, and the
// printed forms escape every byte that could act on a terminal (control characters,
// backslash, DEL, bytes above 0x7E) as \n, \t, \\ or \xNN, so that each datagram prints
// as one line of plain text.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornhalt/io/health/health_format.h"

namespace VPeer {

// The text of a monitor datagram, or false with `error` saying what is wrong.
bool parse_monitor_datagram(std::span<const uint8_t> datagram, std::string_view& text,
                            std::string& error);

// The text as one printable line: the final line feed removed, the rest escaped.
std::string printable_monitor_text(std::string_view text);

// Any received text (a name, a key) escaped whole, for a line of the peer's output.
std::string printable_text(std::string_view text);

struct HealthField {
  VIO::HealthFieldKind kind;
  std::string key;    // empty for a time field
  std::string text;   // kText
  double number = 0;  // kDouble
  uint32_t count = 0;
  int64_t time = 0;  // kTime: nanoseconds since 1970
};

// The fields of a health event, or false with `error` saying what is wrong (bad magic,
// unknown version, unknown field kind, a field cut short).
bool parse_health_event(std::span<const uint8_t> datagram, std::vector<HealthField>& fields,
                        std::string& error);

// One line of typed fields, in the order of the event:
//   text     key="value"     (escaped as above, and \" for a quote)
//   double   key=2000.0      (always with a decimal point, an exponent, inf or nan)
//   count    key=12
//   time     time=2026-12-22T06:46:00.123456789Z
std::string format_health_fields(const std::vector<HealthField>& fields);

// UTC calendar time of nanoseconds since 1970, as above.
std::string format_utc(int64_t ns);

}  // namespace VPeer
