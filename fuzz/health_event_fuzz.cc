// The collector's health event reader over arbitrary datagrams.
//
// A datagram it accepts must print as one line without control bytes, and must be
// exactly what the runtime's writer makes of the fields read from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "vornhalt/io/health/health_channel.h"
#include "vornhalt/io/health/health_event.h"
#include "vornhalt/peer/collector_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool hooked = [] {
    VIO::TEST_set_health_send_hook([](std::span<const uint8_t>) {});
    return true;
  }();
  (void)hooked;
  // An exact-size copy, so that a read one byte too far is caught by the sanitizer.
  const std::vector<uint8_t> datagram(data, data + size);
  std::vector<VPeer::HealthField> fields;
  std::string error;
  if (!VPeer::parse_health_event(datagram, fields, error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  const std::string line = VPeer::format_health_fields(fields);
  for (unsigned char c : line) {
    if (c < 0x20 || c >= 0x7F) std::abort();
  }
  VIO::HealthEvent again;
  for (const VPeer::HealthField& f : fields) {
    switch (f.kind) {
      case VIO::HealthFieldKind::kTime:
        again.add_time(f.time);
        break;
      case VIO::HealthFieldKind::kText:
        again.add_text(f.key, f.text);
        break;
      case VIO::HealthFieldKind::kDouble:
        again.add_double(f.key, f.number);
        break;
      case VIO::HealthFieldKind::kCount:
        again.add_count(f.key, f.count);
        break;
    }
  }
  const std::span<const uint8_t> rebuilt = again.bytes();
  if (std::vector<uint8_t>(rebuilt.begin(), rebuilt.end()) != datagram) std::abort();
  again.send();
  return 0;
}
