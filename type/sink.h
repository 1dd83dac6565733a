// Sink: the writer of the platform's wire form.
//
// One virtual operation per primitive value type. The binary form (BinarySink and its
// subclasses) writes:
//   bool            1 byte, 0x00 or 0x01
//   8-bit integer   1 byte
//   16/32/64-bit    big-endian
//   float, double   IEEE 754 in little-endian byte order
//   string          32-bit big-endian byte length (truncated to 32 bits), then the bytes
//   raw bytes       as is, no length
// Records are framed by put_begin() ("[", 0x5B) and put_end() ("]", 0x5D); collections
// are written as a 32-bit element count followed by the elements.
//
// Errors are deferred (see DeferredError): every operation returns true when the value
// was written; after the first failure every operation returns false and writes nothing.
// Code 1 means the raw write failed.
//
// Thread safety: none; a sink is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "vornhalt/type/deferred_error.h"

namespace VType {

class Sink : public DeferredError {
 public:
  // The raw write failed (a full static buffer, a failed growth, a failed file write).
  static constexpr int32_t kWriteFailed = 1;

  // Raw bytes, no length. `bytes` may be null when `length` is 0.
  virtual bool put_bytes(uint32_t length, const void* bytes) = 0;
  virtual bool put_bool(bool value) = 0;
  virtual bool put_double(double value) = 0;
  virtual bool put_float(float value) = 0;
  virtual bool put_uint64(const uint64_t& value) = 0;
  virtual bool put_int64(const int64_t& value) = 0;
  virtual bool put_uint16(uint16_t value) = 0;
  virtual bool put_int16(int16_t value) = 0;
  virtual bool put_uint8(uint8_t value) = 0;
  virtual bool put_int8(int8_t value) = 0;
  virtual bool put_uint32(uint32_t value) = 0;
  virtual bool put_int32(int32_t value) = 0;
  virtual bool put_string(const std::string& value) = 0;

  // Record markers: put_int8 of 0x5B ("[") and 0x5D ("]"). They return the sink so that
  // calls can be chained; the outcome is in error().
  Sink& put_begin();
  Sink& put_end();
};

}  // namespace VType
