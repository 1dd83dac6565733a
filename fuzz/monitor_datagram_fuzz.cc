// The collector's monitor datagram reader over arbitrary datagrams.
//
// An accepted datagram carries exactly its length in text, and its printed form is one
// line without control bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vornhalt/peer/collector_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> datagram(data, data + size);
  std::string_view text;
  std::string error;
  if (!VPeer::parse_monitor_datagram(datagram, text, error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (text.size() + 4 != size) std::abort();
  for (unsigned char c : VPeer::printable_monitor_text(text)) {
    if (c < 0x20 || c >= 0x7F) std::abort();
  }
  return 0;
}
