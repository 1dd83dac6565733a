// The SRM header and the payloads of its four kinds over arbitrary bytes.
//
// A header that parses must be exactly the first 56 bytes (every field has a fixed
// size) and write back to the same bytes; the PULSE and NAK words read only when four
// bytes are there. Nothing may read past the datagram.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz_input.h"
#include "vornhalt/io/srm/srm_packet.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VFuzz::FuzzInput in(data, size);
  VIO::SRMPacketHeader h;
  const bool ok = VIO::read_srm_header(in.source, h);
  require(ok == (size >= VIO::kSRMHeaderSize && data[7] == 0x5B && data[28] == 0x5D));
  if (!ok) return 0;
  require(in.source.position() == VIO::kSRMHeaderSize);

  VType::DynamicMemoryBuffer out(VIO::kSRMHeaderSize);
  VType::MemorySink sink(&out, false);
  require(VIO::write_srm_header(sink, h));
  require(out.length() == VIO::kSRMHeaderSize);
  require(std::memcmp(out.data(), in.buffer.data(), VIO::kSRMHeaderSize) == 0);

  const std::span<const uint8_t> payload(in.buffer.data() + VIO::kSRMHeaderSize,
                                         size - VIO::kSRMHeaderSize);
  uint32_t word = 0;
  switch (h.kind()) {
    case VIO::SRMPacketType::pulse:
    case VIO::SRMPacketType::nak:
      require(VIO::read_srm_word(payload, word) == (payload.size() >= 4));
      break;
    case VIO::SRMPacketType::data:
      if (payload.size() >= VIO::kSRMFragmentHeaderSize) {
        VIO::read_srm_word(payload, word);
        VIO::read_srm_word(payload.subspan(4), word);
      }
      break;
    case VIO::SRMPacketType::nav:
    default:
      break;
  }
  return 0;
}
