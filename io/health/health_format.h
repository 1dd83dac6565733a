// The layout of a health event datagram, shared by its writer (io/health/health_event.h) and
// its readers.
//
//   offset 0  int16  kHealthMagic
//   offset 2  int16  kHealthVersion
//   offset 4  fields until the end of the datagram, each an int8 kind and its content:
//     kTime    int64 nanoseconds since 1970-01-01 00:00:00 UTC
//     kText    string key, string value
//     kDouble  string key, double value (IEEE 754, little-endian byte order)
//     kCount   string key, 32-bit unsigned value (big-endian)
// Strings are a 32-bit big-endian byte length followed by the bytes. Kind 3 is not used.
#pragma once

#include <cstdint>

namespace VIO {

inline constexpr int16_t kHealthMagic = 24922;  // 0x615A
inline constexpr int16_t kHealthVersion = 2;

enum class HealthFieldKind : int8_t {
  kTime = 0,
  kText = 1,
  kDouble = 2,
  kCount = 4,
};

}  // namespace VIO
