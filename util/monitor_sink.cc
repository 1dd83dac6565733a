/*
 * Renders typed values as text and cuts that text into lines for the registry. Each put operation
 * builds its piece, in a stack buffer or a temporary string, and gives it to append(), which
 * collects it in pending_ and dispatches whenever a newline turns up. The deferred error is tested
 * in append(), so most operations need no test of their own and report success even when their
 * text is discarded.
 */
#include "vornhalt/util/monitor_sink.h"

#include <cinttypes>
#include <cstdio>

#include "vornhalt/util/cerr_monitor_output.h"
#include "vornhalt/util/monitor_registry.h"

namespace VUtil {
namespace {

// printf-style rendering into a small buffer; every format used here fits.
template <class... Args>
std::string_view format(char (&buffer)[64], const char* fmt, Args... args) {
  int n = std::snprintf(buffer, sizeof buffer, fmt, args...);
  if (n < 0) return {};
  // snprintf returns the length the full text needs, so a longer result is clipped to the 63
  // characters stored. The view points into the caller's buffer and must be used while that array
  // lives.
  return std::string_view(
      buffer, n < static_cast<int>(sizeof buffer) ? static_cast<size_t>(n) : sizeof buffer - 1);
}

}  // namespace

MonitorSink::MonitorSink(std::string_view channel)
    : instance_(channel), registry_(MonitorRegistry::instance()) {
  // Must come before registration, so that the start-up setting is already applied when the sink
  // receives its flag.
  CerrMonitorOutput::instance();
  registry_.register_instance(instance_);
}

MonitorSink::MonitorSink(std::string_view channel, MonitorRegistry& registry)
    : instance_(channel), registry_(registry) {
  registry_.register_instance(instance_);
}

MonitorSink::~MonitorSink() { registry_.unregister_instance(instance_); }

void MonitorSink::append(std::string_view text) {
  if (!ok()) return;
  // With "1 " pending, the text "a\nb" dispatches "1 a" and leaves "b" pending.
  for (size_t newline; (newline = text.find('\n')) != std::string_view::npos;) {
    pending_.append(text.substr(0, newline));
    // Dispatch a copy and clear first: an output may write to this sink again.
    std::string line;
    line.swap(pending_);
    registry_.dispatch(instance_.name, line);
    text.remove_prefix(newline + 1);
  }
  pending_.append(text);
}

bool MonitorSink::put_bytes(uint32_t length, const void* bytes) {
  if (!ok()) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // Three characters per byte and the closing blank. The length is widened before multiplying, so
  // a large one does not wrap at 32 bits where size_t is wider.
  text.reserve(static_cast<size_t>(length) * 3 + 1);
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (uint32_t i = 0; i < length; ++i) {
    // The high half comes first: 0xab gives index 10, 'a', then index 11, 'b'. Reading through
    // unsigned char keeps the index from going negative.
    text += kHex[p[i] >> 4];
    text += kHex[p[i] & 0xF];
    text += ' ';
  }
  text += ' ';
  append(text);
  return true;
}

bool MonitorSink::put_bool(bool value) {
  append(value ? "true " : "false ");
  return true;
}

bool MonitorSink::put_double(double value) {
  char b[64];
  append(format(b, "%.20g ", value));
  return true;
}

// Widening to double is exact, so the digits show the value the float really holds: 0.1f appears
// as 0.10000000149011611938.
bool MonitorSink::put_float(float value) { return put_double(value); }

bool MonitorSink::put_uint64(const uint64_t& value) {
  char b[64];
  append(format(b, "%" PRIu64, value));
  return true;
}

bool MonitorSink::put_int64(const int64_t& value) {
  char b[64];
  append(format(b, "%" PRId64, value));
  return true;
}

bool MonitorSink::put_uint16(uint16_t value) {
  char b[64];
  append(format(b, "%u ", static_cast<unsigned>(value)));
  return true;
}

bool MonitorSink::put_int16(int16_t value) {
  char b[64];
  append(format(b, "%d ", static_cast<int>(value)));
  return true;
}

// Unlike put_int8, a '\n' written here ends the line without leaving a blank at the start of the
// next.
bool MonitorSink::put_uint8(uint8_t value) {
  if (value != 0) {
    char c = static_cast<char>(value);
    append(std::string_view(&c, 1));
  }
  return true;
}

bool MonitorSink::put_int8(int8_t value) {
  if (value != 0) {
    // The array has no terminating zero, so the view below needs its explicit length.
    const char text[2] = {static_cast<char>(value), ' '};
    append(std::string_view(text, 2));
  }
  return true;
}

bool MonitorSink::put_uint32(uint32_t value) {
  char b[64];
  append(format(b, "%" PRIu32 " ", value));
  return true;
}

bool MonitorSink::put_int32(int32_t value) {
  char b[64];
  append(format(b, "%" PRId32 " ", value));
  return true;
}

// Quotes inside the value are not escaped, and a newline in it splits the line there. The early
// test only saves building text that append() would discard.
bool MonitorSink::put_string(const std::string& value) {
  if (!ok()) return true;
  std::string text;
  text.reserve(value.size() + 3);
  text += '"';
  text += value;
  text += "\" ";
  append(text);
  return true;
}

}  // namespace VUtil
