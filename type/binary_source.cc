#include "type/binary_source.h"

#include <algorithm>
#include <type_traits>

#include "type/byte_order.h"

namespace VType {

template <class I>
bool BinarySource::get_integer(I& value) {
  using U = std::make_unsigned_t<I>;
  if (!ok()) return false;
  uint8_t bytes[sizeof(U)];
  if (!get_bytes(sizeof bytes, bytes)) return false;
  value = static_cast<I>(load_big_endian<U>(bytes));
  return true;
}

namespace {

template <class F>
bool get_floating(Source& source, F& value) {
  if (!source.ok()) return false;
  uint8_t bytes[sizeof(F)];
  if (!source.get_bytes(sizeof bytes, bytes)) return false;
  value = load_float_bytes<F>(bytes);
  return true;
}

}  // namespace

bool BinarySource::get_bool(bool& value) {
  uint8_t byte;
  if (!get_integer(byte)) return false;
  if (byte > 1) {
    set_error(kReadProtocolError);
    return false;
  }
  value = byte == 1;
  return true;
}

bool BinarySource::get_double(double& value) { return get_floating(*this, value); }
bool BinarySource::get_float(float& value) { return get_floating(*this, value); }
bool BinarySource::get_uint64(uint64_t& value) { return get_integer(value); }
bool BinarySource::get_int64(int64_t& value) { return get_integer(value); }
bool BinarySource::get_uint16(uint16_t& value) { return get_integer(value); }
bool BinarySource::get_int16(int16_t& value) { return get_integer(value); }
bool BinarySource::get_uint8(uint8_t& value) { return get_integer(value); }
bool BinarySource::get_int8(int8_t& value) { return get_integer(value); }
bool BinarySource::get_uint32(uint32_t& value) { return get_integer(value); }
bool BinarySource::get_int32(int32_t& value) { return get_integer(value); }

bool BinarySource::get_string_bytes(std::string& value, uint32_t length) {
  if (length <= available()) {
    value.resize(length);
    return get_bytes(length, value.data()) && ok();
  }
  // The length claims more than the source says it holds. Rather than sizing the string
  // to a length taken from the data (up to 4 GiB), take what arrives in bounded pieces;
  // the short read fails exactly where a single read would have.
  constexpr uint32_t kPiece = 64 * 1024;
  value.clear();
  while (length > 0) {
    const uint32_t k = std::min(length, kPiece);
    const size_t old = value.size();
    value.resize(old + k);
    if (!get_bytes(k, value.data() + old)) return false;
    length -= k;
  }
  return ok();
}

bool BinarySource::get_string(std::string& value) {
  uint32_t length;
  if (!get_integer(length)) return false;
  return get_string_bytes(value, length);
}

bool BinarySource::get_string(std::string& value, uint32_t max_length) {
  uint32_t length;
  if (!get_integer(length)) return false;
  if (length > max_length) {
    set_error(kReadError);
    return false;
  }
  return get_string_bytes(value, length);
}

}  // namespace VType
