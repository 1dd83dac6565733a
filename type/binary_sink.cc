#include "vornhalt/type/binary_sink.h"

#include "vornhalt/type/byte_order.h"

namespace VType {

namespace {

template <class T>
bool put_value(BinarySink& sink, T value) {
  if (!sink.ok()) return false;
  uint8_t bytes[sizeof(T)];
  store_wire(bytes, value);
  return sink.put_bytes(sizeof bytes, bytes);
}

}  // namespace

bool BinarySink::put_bool(bool value) { return put_value<uint8_t>(*this, value ? 1 : 0); }
bool BinarySink::put_double(double value) { return put_value(*this, value); }
bool BinarySink::put_float(float value) { return put_value(*this, value); }
bool BinarySink::put_uint64(const uint64_t& value) { return put_value(*this, value); }
bool BinarySink::put_int64(const int64_t& value) { return put_value(*this, value); }
bool BinarySink::put_uint16(uint16_t value) { return put_value(*this, value); }
bool BinarySink::put_int16(int16_t value) { return put_value(*this, value); }
bool BinarySink::put_uint8(uint8_t value) { return put_value(*this, value); }
bool BinarySink::put_int8(int8_t value) { return put_value(*this, value); }
bool BinarySink::put_uint32(uint32_t value) { return put_value(*this, value); }
bool BinarySink::put_int32(int32_t value) { return put_value(*this, value); }

bool BinarySink::put_string(const std::string& value) {
  // The count on the wire is the length truncated to 32 bits, and so are the bytes. The
  // characters are not offered once the length has failed.
  const auto length = static_cast<uint32_t>(value.size());
  if (!put_uint32(length)) return false;
  put_bytes(length, value.data());
  return ok();
}

}  // namespace VType
