#include "type/binary_sink.h"

#include "type/byte_order.h"

namespace VType {

namespace {

template <class U>
bool put_integer(BinarySink& sink, U value) {
  if (!sink.ok()) return false;
  uint8_t bytes[sizeof(U)];
  store_big_endian(bytes, value);
  return sink.put_bytes(sizeof bytes, bytes);
}

template <class F>
bool put_floating(BinarySink& sink, F value) {
  if (!sink.ok()) return false;
  uint8_t bytes[sizeof(F)];
  store_float_bytes(bytes, value);
  return sink.put_bytes(sizeof bytes, bytes);
}

}  // namespace

bool BinarySink::put_bool(bool value) { return put_integer<uint8_t>(*this, value ? 1 : 0); }
bool BinarySink::put_double(double value) { return put_floating(*this, value); }
bool BinarySink::put_float(float value) { return put_floating(*this, value); }
bool BinarySink::put_uint64(const uint64_t& value) { return put_integer(*this, value); }
bool BinarySink::put_int64(const int64_t& value) {
  return put_integer(*this, static_cast<uint64_t>(value));
}
bool BinarySink::put_uint16(uint16_t value) { return put_integer(*this, value); }
bool BinarySink::put_int16(int16_t value) {
  return put_integer(*this, static_cast<uint16_t>(value));
}
bool BinarySink::put_uint8(uint8_t value) { return put_integer(*this, value); }
bool BinarySink::put_int8(int8_t value) { return put_integer(*this, static_cast<uint8_t>(value)); }
bool BinarySink::put_uint32(uint32_t value) { return put_integer(*this, value); }
bool BinarySink::put_int32(int32_t value) {
  return put_integer(*this, static_cast<uint32_t>(value));
}

bool BinarySink::put_string(const std::string& value) {
  if (!ok()) return false;
  // The count on the wire is the length truncated to 32 bits, and so are the bytes.
  const auto length = static_cast<uint32_t>(value.size());
  put_uint32(length);
  put_bytes(length, value.data());
  return ok();
}

}  // namespace VType
