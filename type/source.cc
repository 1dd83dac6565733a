/*
 * Turns the deferred error code into text and checks both record markers with one helper built on
 * the virtual get_int8.
 */
#include "vornhalt/type/source.h"

namespace VType {

std::string Source::error_text() const {
  switch (error_) {
    case kNoError:
      return "[NoError]";
    case kReadError:
      return "ReadError";
    case kReadProtocolError:
      return "ReadProtocolError";
    default:
      return "[InvalidErrorCode]";
  }
}

namespace {

bool expect_marker(Source& source, int8_t marker) {
  int8_t got = 0;
  if (!source.get_int8(got)) return false;
  if (got != marker) {
    // Set only after a successful read, so a short read keeps its own error code.
    source.set_error(Source::kReadProtocolError);
    return false;
  }
  return true;
}

}  // namespace

bool Source::expect_begin() { return expect_marker(*this, 0x5B); }
bool Source::expect_end() { return expect_marker(*this, 0x5D); }

}  // namespace VType
