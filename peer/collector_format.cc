/*
 * Parsing and printing are separate steps: the two parsers turn a datagram into a text view or a
 * list of typed fields, and the formatters turn those into one line. A parser reports failure by
 * filling error and returning false, and its output is meant to be used only after true. Received
 * text and keys reach the output through one escaping helper, whose flag says whether quotes need
 * escaping too. No state is kept between calls.
 */
#include "vornhalt/peer/collector_format.h"

#include <charconv>
#include <chrono>
#include <cstdio>

#include "vornhalt/type/byte_order.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_source.h"

namespace VPeer {
namespace {

// Bytes are taken as unsigned so that 0x80 and above compare as large values, not negative ones.
// Doubling the backslash keeps the result unambiguous: a line feed prints as \n, while a backslash
// followed by n prints as \\n.
void escape_into(std::string& out, std::string_view text, bool quote) {
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else if (c < 0x20 || c >= 0x7F) {
      // Holds the backslash, the x, two digits and the terminating zero.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
}

// to_chars gives the shortest text that reads back as the same value, which drops the fraction of
// whole numbers: 210.0 comes out as 210 and gets its .0 back here.
std::string format_double(double v) {
  char text[64];
  const auto r = std::to_chars(text, text + sizeof text, v);
  std::string s(text, r.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // "inf" and "nan" hold an n
  return s;
}

}  // namespace

bool parse_monitor_datagram(std::span<const uint8_t> datagram, std::string_view& text,
                            std::string& error) {
  // This must come before the subtraction below, which is unsigned and would wrap for fewer than
  // four bytes.
  if (datagram.size() < 4) {
    error = "monitor datagram of " + std::to_string(datagram.size()) +
            " bytes is shorter than its length field";
    return false;
  }
  const uint32_t n = VType::load_big_endian<uint32_t>(datagram.data());
  if (n != datagram.size() - 4) {
    error = "monitor datagram says " + std::to_string(n) + " bytes of text but carries " +
            std::to_string(datagram.size() - 4);
    return false;
  }
  // The view points into the datagram, so the caller must keep those bytes alive while it uses
  // text.
  text = std::string_view(reinterpret_cast<const char*>(datagram.data() + 4), n);
  return true;
}

std::string printable_monitor_text(std::string_view text) {
  // Only one line feed goes; with two at the end, the first still prints as \n.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return printable_text(text);
}

std::string printable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escape_into(out, text, false);
  return out;
}

// Fields are appended as they are read, so after a failure the list may still hold the ones before
// the bad field. A header with nothing after it is a valid event with no fields.
bool parse_health_event(std::span<const uint8_t> datagram, std::vector<HealthField>& fields,
                        std::string& error) {
  fields.clear();
  // The source only reads.
  VType::ExternalMemoryBuffer buffer(static_cast<uint32_t>(datagram.size()),
                                     const_cast<uint8_t*>(datagram.data()),
                                     static_cast<uint32_t>(datagram.size()), false);
  VType::MemorySource in(&buffer, false);
  int16_t magic = 0;
  int16_t version = 0;
  if (!in.get_int16(magic) || !in.get_int16(version)) {
    error = "health event of " + std::to_string(datagram.size()) + " bytes has no header";
    return false;
  }
  if (magic != VIO::kHealthMagic) {
    // The unsigned cast keeps a magic with its top bit set from printing as a negative number.
    error = "not a health event (magic " + std::to_string(static_cast<uint16_t>(magic)) + ")";
    return false;
  }
  if (version != VIO::kHealthVersion) {
    error = "health event of unknown version " + std::to_string(version);
    return false;
  }
  while (!in.at_end()) {
    // Taken before the kind byte is read, so messages point at the start of the field; the first
    // one is at offset 4.
    const uint32_t offset = in.position();
    int8_t kind = 0;
    in.get_int8(kind);
    HealthField f{static_cast<VIO::HealthFieldKind>(kind), {}, {}, 0, 0, 0};
    // Strings are bounded by what the datagram still holds, so nothing is sized from a
    // length the data does not back.
    switch (f.kind) {
      case VIO::HealthFieldKind::kTime:
        in.get_int64(f.time);
        break;
      case VIO::HealthFieldKind::kText:
        // The && skips the second read once the first has failed. The result is dropped because
        // the ok() check after the switch covers every kind.
        in.get_string(f.key, in.available()) && in.get_string(f.text, in.available());
        break;
      case VIO::HealthFieldKind::kDouble:
        in.get_string(f.key, in.available()) && in.get_double(f.number);
        break;
      case VIO::HealthFieldKind::kCount:
        in.get_string(f.key, in.available()) && in.get_uint32(f.count);
        break;
      default:
        error = "health event field of unknown kind " + std::to_string(kind) + " at offset " +
                std::to_string(offset);
        return false;
    }
    if (!in.ok()) {
      error = "health event field at offset " + std::to_string(offset) + " is cut short";
      return false;
    }
    fields.push_back(std::move(f));
  }
  return true;
}

std::string format_utc(int64_t ns) {
  // Whole days, seconds of the day and nanoseconds by floor division, in plain integers,
  // so that no value of the field can overflow a conversion.
  constexpr int64_t kNsPerS = 1000000000;
  constexpr int64_t kSPerDay = 86400;
  int64_t s = ns / kNsPerS;
  int64_t sub = ns % kNsPerS;
  // Division truncates toward zero, so a negative remainder borrows one second: -1 ns gives s = 0
  // and sub = -1, which become s = -1 and sub = 999999999.
  if (sub < 0) {
    sub += kNsPerS;
    --s;
  }
  int64_t d = s / kSPerDay;
  int64_t sod = s % kSPerDay;
  // The same borrow for days: s = -1 becomes second 86399 of day -1, which is 1969-12-31T23:59:59.
  if (sod < 0) {
    sod += kSPerDay;
    --d;
  }
  // An int64_t of nanoseconds spans days -106752 to 106751, so the narrowing to int32_t loses
  // nothing.
  const std::chrono::year_month_day ymd{
      std::chrono::sys_days{std::chrono::days{static_cast<int32_t>(d)}}};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%09lldZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(sod / 3600),
                static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60),
                static_cast<long long>(sub));
  return text;
}

std::string format_health_fields(const std::vector<HealthField>& fields) {
  std::string out;
  for (const HealthField& f : fields) {
    // Every field writes at least an equals sign, so out is empty only before the first one.
    if (!out.empty()) out += ' ';
    if (f.kind == VIO::HealthFieldKind::kTime) {
      out += "time=" + format_utc(f.time);
      continue;
    }
    escape_into(out, f.key, false);
    out += '=';
    switch (f.kind) {
      case VIO::HealthFieldKind::kText:
        out += '"';
        // Quotes are escaped here because the value stands between quotes, and a bare one inside
        // would seem to end it.
        escape_into(out, f.text, true);
        out += '"';
        break;
      case VIO::HealthFieldKind::kDouble:
        out += format_double(f.number);
        break;
      // Reached by kCount; parse_health_event lets no other kind through.
      default:
        out += std::to_string(f.count);
        break;
    }
  }
  return out;
}

}  // namespace VPeer
