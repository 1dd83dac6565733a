// Parses a datagram of the request protocol as the client and the server do: the
// header, then for NAK and RESPONSE the part list. A header that reads is written back
// and must give the same bytes (for version 2) and a text form; a part list that reads
// names no more entries than its bytes could hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "vornhalt/io/rpc/message_header.h"
#include "vornhalt/io/rpc/part_set.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VFuzz::FuzzInput in(data, size);
  VIO::MessageHeader h;
  const bool ok = h.read(in.source);
  if (!ok) {
    if (!h.id.null()) std::abort();
    return 0;
  }
  if (h.text().empty()) std::abort();
  if (h.version == VIO::MessageHeader::kVersion) {
    VType::DynamicMemoryBuffer out(64);
    VType::MemorySink sink(&out, false);
    if (!h.write(sink) || out.length() != VIO::MessageHeader::kWireSize ||
        std::memcmp(out.data(), data, out.length()) != 0) {
      std::abort();
    }
  }
  if (h.kind == VIO::kNak || h.kind == VIO::kResponse) {
    const uint32_t left = in.source.available();
    VIO::PartSet list;
    if (VIO::read_part_list(in.source, list) && list.size() * 4 + 6 > uint64_t{left}) {
      std::abort();
    }
    (void)list.text();
  }
  return 0;
}
