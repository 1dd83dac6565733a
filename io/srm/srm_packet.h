// The packets of the reliable multicast protocol: one header and four kinds.
//
// Every SRM datagram is a 56-byte header followed by a payload:
//
//   offset size field
//      0    1  version        2 (put_int8)
//      1    6  group          the group the packet belongs to (address wire form)
//      7   22  session        the session Id: "[", five big-endian 32-bit words, "]"
//     29    6  source         the sender's address (address wire form)
//     35    4  sequence       big-endian unsigned 32-bit
//     39    1  type           0 DATA, 1 PULSE, 2 NAK, 3 NAV (put_int8)
//     40   16  platform tag   the platform prefix, at most 15 bytes, zero-padded
//     56    …  payload
//
// Payloads by type:
//   DATA   the data bytes;
//   PULSE  the sender's repair window, a 32-bit integer; `sequence` is the sender's
//          next sequence number;
//   NAK    the end of the requested range, a 32-bit integer `to`; the range is
//          `sequence` .. `to` - 1;
//   NAV    nothing; `sequence` is the first packet the sender can no longer supply.
//
// The header is written and read field by field through a Sink and a Source, so a
// short or malformed datagram fails cleanly on the Source's deferred error. The layout
// and the values below are fixed by the protocol.
//
// Thread safety: values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "vornhalt/io/finder/id.h"
#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/type/sink.h"
#include "vornhalt/type/source.h"

namespace VIO {

inline constexpr int8_t kSRMVersion = 2;
inline constexpr uint32_t kSRMHeaderSize = 56;
inline constexpr uint32_t kSRMTagSize = 16;

// The packet kinds, as carried in the header's `type` byte.
enum class SRMPacketType : int8_t { data = 0, pulse = 1, nak = 2, nav = 3 };

using SRMPlatformTag = std::array<uint8_t, kSRMTagSize>;

struct SRMPacketHeader {
  int8_t version = kSRMVersion;
  InetAddress group;
  Id session;
  InetAddress source;
  uint32_t sequence = 0;
  int8_t type = 0;
  SRMPlatformTag platform_tag{};

  SRMPacketType kind() const { return static_cast<SRMPacketType>(type); }
};

// The tag for a prefix: its first 15 bytes (up to its first zero byte), zero-padded.
SRMPlatformTag make_srm_platform_tag(std::string_view prefix);
// The tag of this process's platform prefix.
SRMPlatformTag srm_platform_tag();

// Writes the 56 header bytes. False (with the sink's error recorded) on a write failure.
bool write_srm_header(VType::Sink& sink, const SRMPacketHeader& header);

// Reads the header fields in wire order; the session is read only while no error is
// recorded. True when the source has no error afterwards; on false `header` may be
// partly filled and must not be used.
bool read_srm_header(VType::Source& source, SRMPacketHeader& header);

// The first 32-bit big-endian integer of a payload (the PULSE window, the NAK end).
// False when the payload is shorter than 4 bytes; `value` is then unchanged.
bool read_srm_word(std::span<const uint8_t> payload, uint32_t& value);

// Whole packets, for senders and tests. `header.type` is set by each function.
bool write_srm_data(VType::Sink& sink, SRMPacketHeader header, std::span<const uint8_t> data);
bool write_srm_pulse(VType::Sink& sink, SRMPacketHeader header, int32_t repair_window);
bool write_srm_nak(VType::Sink& sink, SRMPacketHeader header, uint32_t to);
bool write_srm_nav(VType::Sink& sink, SRMPacketHeader header);

// Large-message framing inside a DATA payload: the whole message's length, where this
// fragment starts, then the fragment's bytes (both integers big-endian).
inline constexpr uint32_t kSRMFragmentHeaderSize = 8;
bool write_srm_fragment_header(VType::Sink& sink, uint32_t total, uint32_t offset);

}  // namespace VIO
