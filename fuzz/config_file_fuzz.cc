// Configuration file text (the machine and override files, registry keys): the entries
// read from arbitrary bytes must be trimmed, free of line ends and NULs, and convert to
// numbers exactly as the C library's clamped conversions do.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "vornhalt/config/conversions.h"
#include "vornhalt/port/config_file.h"

namespace {

bool trimmed(std::string_view s) {
  if (s.empty()) return true;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  return !blank(s.front()) && !blank(s.back());
}

int32_t reference_int(const std::string& s) {
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  port::parse_config_text(text, [](std::string_view name, std::string_view value) {
    for (std::string_view s : {name, value}) {
      if (!trimmed(s) || s.find('\n') != std::string_view::npos ||
          s.find('\0') != std::string_view::npos || s.size() > port::kMaxConfigLine)
        std::abort();
    }
    if (name.find(':') != std::string_view::npos) std::abort();
    const std::string v(value);
    if (VConfig::to_int(v) != reference_int(v)) std::abort();
    (void)VConfig::to_double(v);
  });
  return 0;
}
