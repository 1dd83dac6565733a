#include "vornhalt/type/binary_source.h"

#include <algorithm>
#include <utility>

#include "vornhalt/type/byte_order.h"

namespace VType {

template <class T>
bool BinarySource::get_value(T& value) {
  if (!ok()) return false;
  uint8_t bytes[sizeof(T)];
  if (!get_bytes(sizeof bytes, bytes)) return false;
  value = load_wire<T>(bytes);
  return true;
}

bool BinarySource::get_bool(bool& value) {
  uint8_t byte;
  return get_value(byte) && bool_from_byte(byte, value);
}

bool BinarySource::get_double(double& value) { return get_value(value); }
bool BinarySource::get_float(float& value) { return get_value(value); }
bool BinarySource::get_uint64(uint64_t& value) { return get_value(value); }
bool BinarySource::get_int64(int64_t& value) { return get_value(value); }
bool BinarySource::get_uint16(uint16_t& value) { return get_value(value); }
bool BinarySource::get_int16(int16_t& value) { return get_value(value); }
bool BinarySource::get_uint8(uint8_t& value) { return get_value(value); }
bool BinarySource::get_int8(int8_t& value) { return get_value(value); }
bool BinarySource::get_uint32(uint32_t& value) { return get_value(value); }
bool BinarySource::get_int32(int32_t& value) { return get_value(value); }

bool BinarySource::get_characters(std::string& value, uint32_t length) {
  std::string text;
  if (length <= available()) {
    text.resize(length);
    if (!get_bytes(length, text.data()) || !ok()) return false;
  } else {
    // The length claims more than the source says it holds (a stream may hold more than
    // it announces). Rather than sizing the string to a length taken from the data (up
    // to 4 GiB), take what arrives in bounded pieces. A short string still fails with
    // ReadError; the pieces before the short one stay consumed.
    constexpr uint32_t kPiece = 64 * 1024;
    while (length > 0) {
      const uint32_t k = std::min(length, kPiece);
      const size_t old = text.size();
      text.resize(old + k);
      if (!get_bytes(k, text.data() + old)) return false;
      length -= k;
    }
    if (!ok()) return false;
  }
  value = std::move(text);
  return true;
}

bool BinarySource::get_string(std::string& value) { return get_string(value, UINT32_MAX); }

bool BinarySource::get_string(std::string& value, uint32_t max_length) {
  uint32_t length;
  if (!get_uint32(length)) return false;
  if (length > max_length) {
    set_error(kReadError);
    return false;
  }
  return get_characters(value, length);
}

}  // namespace VType
