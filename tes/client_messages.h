// The database service's wire formats, as the client reads them and the service writes
// them.
//
// Group reply (operation 2):
//   group address (6 raw bytes: IPv4 address, port; network order)
//   transaction number (64-bit)   schema version (64-bit)
//   start position (next sequence number, 32-bit; session id "[" 5 x 32-bit "]")
//   socket buffer size, receive buffer size, repair window (3 x 32-bit signed; 0 = keep)
// Dump reply (operation 3, after decryption): a database dump (database_dump.h), then
// the start position.
// Multicast messages: the kind byte, then
//   0 transaction: the number (64-bit, in clear), then a body encrypted with the read
//     key: repeated "more" booleans, each true one followed by one change record; the
//     body ends at a false or where the bytes run out after a change;
//   1 establish: a database dump encrypted with the read key;
//   any other kind is ignored by the client.
// Update reply (operation 5): what the update defines; the inheritance assertion
// answers one boolean.
//
// A start position is read only when more than 25 bytes are left (the receiver's
// rule), so a reply that carries none leaves the receiver's position unset and the
// buffer hints can still be read.
//
// Thread safety: plain functions and values.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vornhalt/auth/cipher.h"
#include "vornhalt/tes/change.h"
#include "vornhalt/type/sink.h"
#include "vornhalt/type/source.h"

namespace VTES {

// The first byte of a multicast message.
inline constexpr uint8_t kTransactionMessage = 0;
inline constexpr uint8_t kEstablishMessage = 1;

// The operations of the database service (the request's first byte is operation * 4 +
// cipher kind).
inline constexpr int32_t kGetGroupOperation = 2;
inline constexpr int32_t kGetDumpOperation = 3;
inline constexpr int32_t kUpdateOperation = 5;

// Cipher kinds of a request and its reply.
inline constexpr int32_t kNoKey = 0;
inline constexpr int32_t kReadKey = 1;
inline constexpr int32_t kUpdateKey = 2;

// An IPv4 address and UDP port in their 6-byte wire form (network byte order).
struct WireAddress {
  std::array<uint8_t, 6> bytes{};

  uint16_t port() const { return static_cast<uint16_t>(bytes[4] << 8 | bytes[5]); }
  // "a.b.c.d:port"
  std::string text() const;
  bool read(VType::Source& source) { return source.get_bytes(6, bytes.data()); }
  bool write(VType::Sink& sink) const { return sink.put_bytes(6, bytes.data()); }
  friend bool operator==(const WireAddress&, const WireAddress&) = default;
};

// Where a receiver starts on the group: the next sequence number and the session.
struct StartPosition {
  static constexpr uint32_t kWireSize = 4 + 1 + 5 * 4 + 1;

  bool present = false;
  int32_t next_seq = 0;
  std::array<uint32_t, 5> session{};

  // As the receiver reads it: nothing unless more than 25 bytes are left.
  bool read(VType::Source& source);
  bool write(VType::Sink& sink) const;
  friend bool operator==(const StartPosition&, const StartPosition&) = default;
};

// The part of a group reply before the start position.
struct GroupHead {
  WireAddress group;
  uint64_t transaction_number = 0;
  uint64_t schema_version = 0;

  bool read(VType::Source& source);
  bool write(VType::Sink& sink) const;
};

// The buffer-size hints after the start position; 0 leaves a size as it is.
struct BufferHints {
  int32_t socket_buffer = 0;   // the request client's socket
  int32_t receive_buffer = 0;  // the receiver's socket
  int32_t repair_window = 0;   // packets

  bool read(VType::Source& source);
  bool write(VType::Sink& sink) const;
};

struct GroupReply {
  GroupHead head;
  StartPosition position;
  BufferHints hints;

  // False when the source reports an error.
  bool read(VType::Source& source);
  bool write(VType::Sink& sink) const;
};

// Writes a multicast transaction: the kind, the number, and the changes encrypted with
// the key, each after a true "more", then a false.
bool write_transaction_message(VType::Sink& sink, uint64_t number, const VAuth::Encrypter& read_key,
                               const std::vector<const BaseChange*>& changes);

// Writes a multicast establish message; `dump` writes the database dump (plaintext).
bool write_establish_message(VType::Sink& sink, const VAuth::Encrypter& read_key,
                             const std::function<bool(VType::Sink&)>& dump);

// The boolean of an update reply; false when there is no reply or it cannot be read.
bool read_update_reply(VType::Source* reply);

}  // namespace VTES
