// MessageHeader: the header that starts every datagram of the request protocol.
//
// Kinds (one byte on the wire; any other value prints as "ILLEGAL"):
//   0 DATA      both    one part of the request or response payload
//   1 RESPONSE  client  part list of the response parts still missing
//   2 REQUEST   client  no body: which request parts are missing?
//   3 NAK       server  part list of the request parts still missing
//   4 ACK       client  no body: the client is done with the invocation
//   5 BACKOFF   server  no body: the client must wait before going on
//
// Wire form (35 bytes, integers big-endian):
//   0   1  "[" (0x5B)
//   1   1  version, always 2
//   2  22  id: "[", five 32-bit words, "]"
//   24  1  kind
//   25  4  count (signed): DATA parts of the payload, REQUEST request parts, RESPONSE
//          response parts expected, ACK request parts still held
//   29  4  index (signed): the DATA part's index, 0 otherwise
//   33  1  oneway, 0 or 1
//   34  1  "]" (0x5D)
// The body follows at once; the bytes of a DATA part are everything after the header.
// A header of another version is read as "[", the version, "[", "]", and leaves every
// other field cleared (a null id, which names no invocation).
//
// Text form: "[V2;DATA;<id_text>;3/10]", with ";oneway" before the "]" when set.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "vornhalt/io/finder/id.h"
#include "vornhalt/type/sink.h"
#include "vornhalt/type/source.h"

namespace VIO {

enum MessageKind : uint8_t {
  kData = 0,
  kResponse = 1,
  kRequest = 2,
  kNak = 3,
  kAck = 4,
  kBackoff = 5,
};

// "DATA", "RESPONSE", "REQUEST", "NAK", "ACK", "BACKOFF"; "ILLEGAL" for any other value.
std::string_view kind_name(uint8_t kind);

struct MessageHeader {
  static constexpr uint8_t kVersion = 2;
  static constexpr uint32_t kWireSize = 35;

  uint8_t version = kVersion;
  Id id;
  uint8_t kind = kData;  // a MessageKind, kept raw so that a foreign value still prints
  int32_t count = 0;
  int32_t index = 0;
  bool oneway = false;

  // Writes the wire form (the id only if the sink has no error after the version).
  // True when the sink has no error afterwards.
  bool write(VType::Sink& sink) const;
  // Clears every field, then reads the wire form. True when the source has no error
  // afterwards.
  bool read(VType::Source& source);

  std::string text() const;
};

std::ostream& operator<<(std::ostream& out, const MessageHeader& header);

}  // namespace VIO
