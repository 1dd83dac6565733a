#include "vornhalt/io/finder/finder_packet.h"

namespace VIO {

namespace {

bool put_header(VType::Sink& sink, int32_t kind, const std::string& full_name) {
  sink.put_int32(kFinderProtocol);
  sink.put_int32(kind);
  return sink.put_string(full_name);
}

}  // namespace

bool put_finder_request(VType::Sink& sink, const std::string& full_name, const InetAddress& reply) {
  put_header(sink, kFinderRequest, full_name);
  if (!reply.is_zero()) put_inet_address(sink, reply);
  return sink.ok();
}

bool put_finder_response(VType::Sink& sink, const std::string& full_name,
                         const InetAddress& service) {
  put_header(sink, kFinderResponse, full_name);
  put_inet_address(sink, service);
  return sink.ok();
}

FinderDatagram get_finder_packet(VType::Source& source, FinderPacket& packet) {
  packet = FinderPacket{};
  if (!source.get_int32(packet.protocol) || !source.get_int32(packet.kind))
    return FinderDatagram::kOther;
  const bool request = packet.kind == kFinderRequest;
  if (packet.protocol != kFinderProtocol || (!request && packet.kind != kFinderResponse))
    return FinderDatagram::kOther;

  std::string name;
  InetAddress address;
  bool has_address = false;
  source.get_string(name, kFinderMaxName);
  if (!request || source.available() >= kInetAddressWireSize) {
    get_inet_address(source, address);
    has_address = true;
  }
  if (!source.ok()) return FinderDatagram::kMalformed;
  packet.name = std::move(name);
  packet.address = address;
  packet.has_address = has_address;
  return request ? FinderDatagram::kRequest : FinderDatagram::kResponse;
}

}  // namespace VIO
