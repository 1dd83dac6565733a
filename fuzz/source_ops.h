// A small instruction set of typed reads for the source fuzz targets: each op byte names
// one Source operation (low 5 bits) and a size for the ops that take one (high 3 bits).
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "vornhalt/testing/bytes_source.h"
#include "vornhalt/type/binary_source.h"
#include "vornhalt/type/source.h"

namespace VFuzz {

using BytesSource = VType::testing::BytesSource;

struct OpResult {
  bool ok = false;
  uint64_t value = 0;  // integers, bools and the bits of floats and doubles
  std::string text;    // strings and raw bytes
  bool operator==(const OpResult&) const = default;
};

// True for the ops that read a 4-byte length before their characters.
inline bool is_string_op(uint8_t op) { return (op & 31) % 18 == 11 || (op & 31) % 18 == 12; }

// One fixed-width read; integers and bools as their value (signed ones sign-extended),
// floats and doubles as their bits.
template <class T>
OpResult read_fixed(VType::Source& s, bool (VType::Source::*get)(T&)) {
  T v{};
  OpResult r;
  r.ok = (s.*get)(v);
  if constexpr (std::is_floating_point_v<T>) {
    using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    r.value = std::bit_cast<U>(v);
  } else {
    r.value = static_cast<uint64_t>(v);
  }
  return r;
}

inline OpResult run_op(VType::Source& s, uint8_t op) {
  using VType::Source;
  OpResult r;
  const uint32_t param = op >> 5;
  switch ((op & 31) % 18) {
    case 0:
      r = read_fixed(s, &Source::get_bool);
      break;
    case 1:
      r = read_fixed(s, &Source::get_double);
      break;
    case 2:
      r = read_fixed(s, &Source::get_float);
      break;
    case 3:
      r = read_fixed(s, &Source::get_uint64);
      break;
    case 4:
      r = read_fixed(s, &Source::get_int64);
      break;
    case 5:
      r = read_fixed(s, &Source::get_uint16);
      break;
    case 6:
      r = read_fixed(s, &Source::get_int16);
      break;
    case 7:
      r = read_fixed(s, &Source::get_uint8);
      break;
    case 8:
      r = read_fixed(s, &Source::get_int8);
      break;
    case 9:
      r = read_fixed(s, &Source::get_uint32);
      break;
    case 10:
      r = read_fixed(s, &Source::get_int32);
      break;
    case 11:
      r.ok = s.get_string(r.text);
      break;
    case 12:
      r.ok = s.get_string(r.text, param * 4);
      break;
    case 13: {
      char bytes[32] = {};
      const uint32_t n = param * 3;
      r.ok = s.get_bytes(n, bytes);
      r.text.assign(bytes, n);
      break;
    }
    case 14:
      r.ok = s.expect_begin();
      break;
    case 15:
      r.ok = s.expect_end();
      break;
    case 16:
      r.ok = true;
      r.value = s.at_end();
      break;
    default:
      r.ok = true;
      r.value = s.available();
      break;
  }
  if (!r.ok) r = OpResult{};  // a failed read's out-argument is not part of its result
  return r;
}

// Aborts so that libFuzzer reports the input.
inline void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace VFuzz
