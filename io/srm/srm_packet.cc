/*
 * Packets are built and parsed one field at a time in wire order, and errors collect in the sink
 * or source until a final check. The packet writers take the header by value, set its type, write
 * it through write_srm_header() and append their payload, so the caller's header stays unchanged.
 */
#include "vornhalt/io/srm/srm_packet.h"

#include <algorithm>
#include <cstring>

#include "vornhalt/config/platform_prefix.h"
#include "vornhalt/thread/singleton.h"
#include "vornhalt/type/byte_order.h"

namespace VIO {

SRMPlatformTag make_srm_platform_tag(std::string_view prefix) {
  SRMPlatformTag tag{};
  // Without a zero byte find() gives npos, which min() turns into the full length.
  const size_t end = std::min(prefix.find('\0'), prefix.size());
  // One byte short of the tag, so the last byte stays zero: a 19-byte prefix copies 15.
  const size_t n = std::min(end, size_t{kSRMTagSize - 1});
  std::copy_n(prefix.data(), n, tag.begin());
  return tag;
}

SRMPlatformTag srm_platform_tag() {
  static constinit VThread::Singleton<SRMPlatformTag> the_tag;
  return the_tag.get([] {
    return std::make_unique<SRMPlatformTag>(make_srm_platform_tag(VConfig::platform_prefix()));
  });
}

bool write_srm_header(VType::Sink& sink, const SRMPacketHeader& h) {
  sink.put_int8(h.version);
  put_inet_address(sink, h.group);
  h.session.serialise(sink);
  put_inet_address(sink, h.source);
  sink.put_uint32(h.sequence);
  sink.put_int8(h.type);
  sink.put_bytes(kSRMTagSize, h.platform_tag.data());
  return sink.error() == 0;
}

bool read_srm_header(VType::Source& source, SRMPacketHeader& h) {
  source.get_int8(h.version);
  get_inet_address(source, h.group);
  // A failure up to here does not return early: the reads below still run and the last line
  // reports it.
  if (source.error() == 0) h.session.deserialise(source);
  get_inet_address(source, h.source);
  source.get_uint32(h.sequence);
  source.get_int8(h.type);
  source.get_bytes(kSRMTagSize, h.platform_tag.data());
  return source.error() == 0;
}

bool read_srm_word(std::span<const uint8_t> payload, uint32_t& value) {
  // Must come before the load, which takes four bytes unchecked.
  if (payload.size() < 4) return false;
  value = VType::load_big_endian<uint32_t>(payload.data());
  return true;
}

bool write_srm_data(VType::Sink& sink, SRMPacketHeader header, std::span<const uint8_t> data) {
  header.type = static_cast<int8_t>(SRMPacketType::data);
  write_srm_header(sink, header);
  // No length precedes the data; its end is the end of the packet.
  sink.put_bytes(static_cast<uint32_t>(data.size()), data.data());
  return sink.error() == 0;
}

bool write_srm_pulse(VType::Sink& sink, SRMPacketHeader header, int32_t repair_window) {
  header.type = static_cast<int8_t>(SRMPacketType::pulse);
  write_srm_header(sink, header);
  sink.put_int32(repair_window);
  return sink.error() == 0;
}

bool write_srm_nak(VType::Sink& sink, SRMPacketHeader header, uint32_t to) {
  header.type = static_cast<int8_t>(SRMPacketType::nak);
  write_srm_header(sink, header);
  // The range's start is already in the header's sequence: 5 there and 8 here ask for 5, 6 and 7.
  sink.put_uint32(to);
  return sink.error() == 0;
}

bool write_srm_nav(VType::Sink& sink, SRMPacketHeader header) {
  header.type = static_cast<int8_t>(SRMPacketType::nav);
  return write_srm_header(sink, header);
}

bool write_srm_fragment_header(VType::Sink& sink, uint32_t total, uint32_t offset) {
  sink.put_uint32(total);
  sink.put_uint32(offset);
  return sink.error() == 0;
}

}  // namespace VIO
