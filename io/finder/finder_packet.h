// The finder protocol's datagram: a request for a service's address by name and the
// response that gives it.
//
//   offset  size  field
//   0       4     protocol, 3 (32-bit big-endian)
//   4       4     kind: 1 request, 2 response
//   8       4     name length N (the string encoding's length)
//   12      N     the full service name (platform prefix included), no terminator
//   12+N    6     an address: 4 address bytes, 2 port bytes, network order
//
// A response always carries the address (the service's). A request carries one only
// when its sender wants the answer sent there (a search through relays); otherwise it
// ends after the name. Names longer than kFinderMaxName make a datagram malformed.
//
// Thread safety: plain functions over a caller's sink or source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/type/sink.h"
#include "vornhalt/type/source.h"

namespace VIO {

inline constexpr int32_t kFinderProtocol = 3;
inline constexpr int32_t kFinderRequest = 1;
inline constexpr int32_t kFinderResponse = 2;
inline constexpr uint32_t kFinderMaxName = 1024;

struct FinderPacket {
  int32_t protocol = 0;
  int32_t kind = 0;
  std::string name;
  InetAddress address;  // zero when the datagram carries none
  bool has_address = false;
};

// A request; the address field is written only when `reply` is not the zero address.
// True when the sink has no error afterwards.
bool put_finder_request(VType::Sink& sink, const std::string& full_name, const InetAddress& reply);
// A response naming `full_name` at `service`.
bool put_finder_response(VType::Sink& sink, const std::string& full_name,
                         const InetAddress& service);

enum class FinderDatagram {
  kOther,      // not a finder request or response (or shorter than its header)
  kMalformed,  // a finder request or response whose name or address cannot be read
  kRequest,
  kResponse,
};

// Reads one datagram from `source`. `protocol` and `kind` are filled as far as they
// could be read; `name`, `address` and `has_address` only for a request or response
// that reads whole (otherwise name is empty). A request's address is read when at
// least its six bytes follow the name. Bytes after the address are ignored.
FinderDatagram get_finder_packet(VType::Source& source, FinderPacket& packet);

}  // namespace VIO
