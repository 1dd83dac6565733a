// Configuration server responses: whatever arrives, the reader stays inside the
// datagram, takes it only with our magic and prefix field, and keeps no more text
// than the datagram carries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "vornhalt/io/global/global_configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > VIO::kConfigDatagramCapacity) return 0;
  uint8_t prefix[VConfig::kPrefixFieldSize];
  VConfig::platform_prefix_field("alpha", prefix);
  VFuzz::FuzzInput input(data, size);
  VIO::ConfigMap values{{"stale", "x"}};
  const bool ours = VIO::read_config_response(input.buffer, prefix, values);
  const bool header_matches = size >= 20 && data[0] == 0x22 && data[1] == 0x51 && data[2] == 0x31 &&
                              data[3] == 0x92 && std::memcmp(data + 4, prefix, sizeof prefix) == 0;
  if (ours != header_matches) std::abort();
  if (!ours) {
    if (values.size() != 1 || values.begin()->second != "x") std::abort();
    return 0;
  }
  // Entries follow the header, "[" and the count; each cost its two 4-byte lengths and
  // its bytes.
  size_t carried = 0;
  for (const auto& [name, value] : values) carried += 8 + name.size() + value.size();
  if (!values.empty() && carried > size - 25) std::abort();
  return 0;
}
