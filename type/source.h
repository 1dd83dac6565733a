// Source: the reader of the platform's wire form (see sink.h for the byte layout).
//
// One virtual operation per primitive value type. Every get_ operation returns true when
// a value was read into its out-argument. Errors are deferred (see DeferredError):
//   1 "ReadError"          not enough data, or a bounded string longer than its bound;
//   2 "ReadProtocolError"  data present but malformed (a bool byte other than 0 or 1,
//                          a missing "[" or "]"); the read that found it consumed it.
// A typed read that fails leaves its out-argument as it was (get_bytes may have filled
// part of its destination). After the first error every operation returns false, reads
// nothing and leaves its out-argument as it was. Nothing is thrown for bad data.
//
// Thread safety: none; a source is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "vornhalt/type/deferred_error.h"

namespace VType {

class Source : public DeferredError {
 public:
  static constexpr int32_t kReadError = 1;
  static constexpr int32_t kReadProtocolError = 2;

  // "[NoError]", "ReadError", "ReadProtocolError", else "[InvalidErrorCode]".
  std::string error_text() const override;

  // Bytes that can still be read.
  virtual uint32_t available() = 0;
  // Raw bytes, no length. `dest` may be null when `length` is 0.
  virtual bool get_bytes(uint32_t length, void* dest) = 0;
  virtual bool get_bool(bool& value) = 0;
  virtual bool get_double(double& value) = 0;
  virtual bool get_float(float& value) = 0;
  virtual bool get_uint64(uint64_t& value) = 0;
  virtual bool get_int64(int64_t& value) = 0;
  virtual bool get_uint16(uint16_t& value) = 0;
  virtual bool get_int16(int16_t& value) = 0;
  virtual bool get_uint8(uint8_t& value) = 0;
  virtual bool get_int8(int8_t& value) = 0;
  virtual bool get_uint32(uint32_t& value) = 0;
  virtual bool get_int32(int32_t& value) = 0;
  virtual bool get_string(std::string& value) = 0;
  // As get_string(value), but a length above `max_length` records ReadError before any
  // character is read (the 4-byte length has been consumed).
  virtual bool get_string(std::string& value, uint32_t max_length) = 0;
  // True when there is no more data.
  virtual bool at_end() = 0;

  // Record markers: read one 8-bit value; anything but 0x5B ("[") resp. 0x5D ("]")
  // records ReadProtocolError. A failed read records ReadError. True when the marker
  // was read.
  bool expect_begin();
  bool expect_end();
};

}  // namespace VType
