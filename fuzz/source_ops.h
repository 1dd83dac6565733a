// A small instruction set of typed reads for the source fuzz targets: each op byte names
// one Source operation (low 5 bits) and a size for the ops that take one (high 3 bits).
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "type/source.h"

namespace VFuzz {

struct OpResult {
  bool ok = false;
  uint64_t value = 0;  // integers, bools and the bits of floats and doubles
  std::string text;    // strings and raw bytes
  bool operator==(const OpResult&) const = default;
};

// True for the ops that read a 4-byte length before their characters.
inline bool is_string_op(uint8_t op) { return (op & 31) % 18 == 11 || (op & 31) % 18 == 12; }

inline OpResult run_op(VType::Source& s, uint8_t op) {
  OpResult r;
  const uint32_t param = op >> 5;
  switch ((op & 31) % 18) {
    case 0: {
      bool v = false;
      r.ok = s.get_bool(v);
      r.value = v;
      break;
    }
    case 1: {
      double v = 0;
      r.ok = s.get_double(v);
      r.value = std::bit_cast<uint64_t>(v);
      break;
    }
    case 2: {
      float v = 0;
      r.ok = s.get_float(v);
      r.value = std::bit_cast<uint32_t>(v);
      break;
    }
    case 3: {
      uint64_t v = 0;
      r.ok = s.get_uint64(v);
      r.value = v;
      break;
    }
    case 4: {
      int64_t v = 0;
      r.ok = s.get_int64(v);
      r.value = static_cast<uint64_t>(v);
      break;
    }
    case 5: {
      uint16_t v = 0;
      r.ok = s.get_uint16(v);
      r.value = v;
      break;
    }
    case 6: {
      int16_t v = 0;
      r.ok = s.get_int16(v);
      r.value = static_cast<uint64_t>(v);
      break;
    }
    case 7: {
      uint8_t v = 0;
      r.ok = s.get_uint8(v);
      r.value = v;
      break;
    }
    case 8: {
      int8_t v = 0;
      r.ok = s.get_int8(v);
      r.value = static_cast<uint64_t>(v);
      break;
    }
    case 9: {
      uint32_t v = 0;
      r.ok = s.get_uint32(v);
      r.value = v;
      break;
    }
    case 10: {
      int32_t v = 0;
      r.ok = s.get_int32(v);
      r.value = static_cast<uint64_t>(v);
      break;
    }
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
