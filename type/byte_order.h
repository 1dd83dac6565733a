// Loads and stores of the wire form's fixed-width values at an unaligned address.
//
// Integers are big-endian on the wire; floats and doubles keep the IEEE 754 bytes in
// little-endian order (the memory order of the machines the platform grew up on), so on
// a little-endian host they are copied as they are.
//
// Thread safety: pure functions.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace VType {

inline uint16_t byte_swap(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t byte_swap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t byte_swap(uint64_t v) { return __builtin_bswap64(v); }

// Stores `v` (an unsigned integer) big-endian at `p`.
template <class U>
inline void store_big_endian(uint8_t* p, U v) {
  if constexpr (std::endian::native == std::endian::little && sizeof(U) > 1) v = byte_swap(v);
  std::memcpy(p, &v, sizeof v);
}

template <class U>
inline U load_big_endian(const uint8_t* p) {
  U v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little && sizeof(U) > 1) v = byte_swap(v);
  return v;
}

// Floating-point values: little-endian IEEE 754 bytes.
template <class F>
inline void store_float_bytes(uint8_t* p, F f) {
  using U = std::conditional_t<sizeof(F) == 4, uint32_t, uint64_t>;
  U v = std::bit_cast<U>(f);
  if constexpr (std::endian::native == std::endian::big) v = byte_swap(v);
  std::memcpy(p, &v, sizeof v);
}

template <class F>
inline F load_float_bytes(const uint8_t* p) {
  using U = std::conditional_t<sizeof(F) == 4, uint32_t, uint64_t>;
  U v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = byte_swap(v);
  return std::bit_cast<F>(v);
}

// Any fixed-width wire value: integers of either signedness big-endian, floating-point
// values as above. Both members of an integer pair give and take the same bytes.
template <class T>
inline void store_wire(uint8_t* p, T v) {
  if constexpr (std::is_floating_point_v<T>) {
    store_float_bytes(p, v);
  } else {
    store_big_endian(p, static_cast<std::make_unsigned_t<T>>(v));
  }
}

template <class T>
inline T load_wire(const uint8_t* p) {
  if constexpr (std::is_floating_point_v<T>) {
    return load_float_bytes<T>(p);
  } else {
    return static_cast<T>(load_big_endian<std::make_unsigned_t<T>>(p));
  }
}

}  // namespace VType
