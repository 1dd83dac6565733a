#include "vornhalt/io/rpc/message_header.h"

#include <sstream>

namespace VIO {

std::string_view kind_name(uint8_t kind) {
  switch (kind) {
    case kData:
      return "DATA";
    case kResponse:
      return "RESPONSE";
    case kRequest:
      return "REQUEST";
    case kNak:
      return "NAK";
    case kAck:
      return "ACK";
    case kBackoff:
      return "BACKOFF";
    default:
      return "ILLEGAL";
  }
}

bool MessageHeader::write(VType::Sink& sink) const {
  sink.put_begin();
  sink.put_uint8(version);
  if (sink.ok()) id.serialise(sink);
  sink.put_uint8(kind);
  sink.put_int32(count);
  sink.put_int32(index);
  sink.put_bool(oneway);
  sink.put_end();
  return sink.ok();
}

bool MessageHeader::read(VType::Source& source) {
  *this = MessageHeader{};
  version = 0;
  source.expect_begin();
  source.get_uint8(version);
  if (version == kVersion) {
    if (source.ok()) id.deserialise(source);
    source.get_uint8(kind);
    source.get_int32(count);
    source.get_int32(index);
    source.get_bool(oneway);
  } else {
    source.expect_begin();
  }
  source.expect_end();
  // A header that did not read whole names no invocation.
  if (!source.ok()) id = Id{};
  return source.ok();
}

std::string MessageHeader::text() const {
  std::ostringstream out;
  out << *this;
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const MessageHeader& header) {
  out << "[V" << static_cast<unsigned>(header.version) << ';' << kind_name(header.kind) << ';'
      << id_text(header.id) << ';' << header.index << '/' << header.count;
  return out << (header.oneway ? ";oneway]" : "]");
}

}  // namespace VIO
