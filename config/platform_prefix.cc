/*
 * Determines the prefix once per process and lays it out as a zero-padded field of fixed size.
 */
#include "vornhalt/config/platform_prefix.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "vornhalt/config/parameters.h"
#include "vornhalt/port/env.h"
#include "vornhalt/thread/singleton.h"

namespace VConfig {
const std::string& platform_prefix() {
  static constinit VThread::Singleton<std::string> the_prefix;
  return the_prefix.get([] {
    // Any value returned here, even an empty one, wins over the parameter.
    if (std::optional<std::string> v = port::get_env("VPREFIX"))
      return std::make_unique<std::string>(*v);
    const char* p = params::platform_prefix.get_local();
    return std::make_unique<std::string>(p != nullptr ? p : "");
  });
}

void platform_prefix_field(std::string_view prefix, uint8_t out[kPrefixFieldSize]) {
  std::memset(out, 0, kPrefixFieldSize);
  // Copying at most 15 bytes leaves the last cleared byte zero: a 20-byte prefix loses its final
  // 5.
  std::memcpy(out, prefix.data(), std::min(prefix.size(), kPrefixFieldSize - 1));
}

void platform_prefix_field(uint8_t out[kPrefixFieldSize]) {
  platform_prefix_field(platform_prefix(), out);
}

}  // namespace VConfig
