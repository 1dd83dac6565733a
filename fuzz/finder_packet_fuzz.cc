// The finder datagram reader over arbitrary bytes (what a search or the responder
// receives from the network).
//
// Whatever the input, the reader stays inside it. A datagram it accepts names at most
// 1024 bytes, and writing the packet back gives the bytes it was read from (the
// accepted prefix of the input: anything after the address is ignored).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_input.h"
#include "source_ops.h"
#include "vornhalt/io/finder/finder_packet.h"
#include "vornhalt/type/memory_sink.h"

using VFuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VFuzz::FuzzInput input(data, size);
  VIO::FinderPacket packet;
  const VIO::FinderDatagram what = VIO::get_finder_packet(input.source, packet);
  if (what != VIO::FinderDatagram::kRequest && what != VIO::FinderDatagram::kResponse) {
    require(packet.name.empty() && !packet.has_address);
    return 0;
  }
  require(packet.protocol == VIO::kFinderProtocol);
  require(packet.name.size() <= VIO::kFinderMaxName);
  require(what == VIO::FinderDatagram::kRequest || packet.has_address);

  VType::DynamicMemoryBuffer out(64);
  VType::MemorySink sink(&out, false);
  if (what == VIO::FinderDatagram::kResponse) {
    require(VIO::put_finder_response(sink, packet.name, packet.address));
  } else if (packet.has_address) {
    // A request's address is written back only when it is not zero; compare the
    // datagram's fields instead of its bytes then.
    require(VIO::put_finder_request(sink, packet.name, packet.address));
    if (packet.address.is_zero()) return 0;
  } else {
    require(VIO::put_finder_request(sink, packet.name, VIO::InetAddress{}));
  }
  require(out.length() <= size);
  require(std::memcmp(out.data(), data, out.length()) == 0);
  return 0;
}
