// The conversions of parameter text to numbers.
//
// to_int reads like the C library's atoi: leading white space is skipped, an optional
// sign and the decimal digits that follow are read, and the first other character ends
// the number; text with no digits gives 0. Where atoi leaves numbers outside the range
// of a 32-bit integer undefined, to_int gives the nearest end of the range.
//
// to_double reads like atof (strtod in the "C" locale: decimal or hexadecimal forms,
// "inf", "nan"); numbers too large give an infinity of their sign, too small 0 or a
// denormal, as strtod does.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace VConfig {

int32_t to_int(std::string_view text);
double to_double(std::string_view text);

}  // namespace VConfig
