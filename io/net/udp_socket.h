// UDPSocket: an IPv4 datagram socket with multicast, the one socket class of the runtime.
//
// A socket is unbound after construction. bind(), join() or a first send() binds it;
// once bound its port never changes, and join() accepts only groups on that port. There
// is no leave-group operation: memberships end with the socket.
//
// Failures are deferred codes (error(), from VType::DeferredError), reset to 0 at the
// start of every send() and receive():
//   0 kNoError        no error
//   1 kCreateFailed   the socket could not be created or set up
//   2 kNotBound       receive() on a socket that is not bound
//   3 kReceiveFailed  the receive call failed, or the datagram was longer than the buffer
//   4 kSendFailed     the send call failed (other than would-block or lack of buffers)
//   5 kBindRefused    bind failed: address in use or access denied
//   6 kNoBuffers      the send failed for lack of buffer space
// error_text() is the inherited one ("[NoError]", "[InvalidErrorCode]").
//
// In local mode (io/net/network_mode.h) the socket listens only on loopback and every send
// goes to 127.255.255.255 on the destination's port; in no-multicast mode a join only
// binds and sends to a group go there too.
//
// Events are written on the "udp" channel, each prefixed with the socket's identity.
//
// Thread safety: none. Each owner confines a socket to one thread or serialises its use.
#pragma once

#include <cstdint>
#include <memory>

#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/deferred_error.h"
#include "vornhalt/type/memory_buffer.h"

namespace VIO {

class UDPSocket : public VType::DeferredError {
 public:
  static constexpr int32_t kCreateFailed = 1;
  static constexpr int32_t kNotBound = 2;
  static constexpr int32_t kReceiveFailed = 3;
  static constexpr int32_t kSendFailed = 4;
  static constexpr int32_t kBindRefused = 5;
  static constexpr int32_t kNoBuffers = 6;

  // Creates the socket with the multicast time-to-live `ttl` (16 for most sockets).
  // Never throws; a failure is recorded as kCreateFailed and every later operation fails.
  explicit UDPSocket(int ttl);
  ~UDPSocket() override;
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  // Binds to `port` (host order; 0 = any free port): on 127.0.0.1 in local mode, else on
  // every interface. False on failure (kBindRefused for address in use or access denied).
  // A named port is bound with address reuse, so that the sockets of a host can share it
  // (a group's port, a service's port in local mode); a free port, like the one a first
  // send() takes, is this socket's alone.
  bool bind(uint16_t port);
  // Binds to one local address and port (network order, as InetAddress holds them), e.g.
  // a broadcast address, so that only datagrams sent to it arrive. Errors as bind(port).
  bool bind_address(const InetAddress& local);

  // Binds to the group's port (or accepts an existing binding to that same port) and,
  // for a multicast group outside no-multicast mode, joins it on the multicast interface.
  // False when bound to another port, when binding fails, or when the join is refused.
  bool join(const InetAddress& group);

  // Zero until bound; the address part is the multicast interface when one is chosen.
  const InetAddress& local_address() const;

  // Waits until `deadline` (absolute; 0 waits for ever; a deadline in the past, or less
  // than a millisecond away, looks once) for one datagram and reads it into `buffer`,
  // whose capacity is first made at least the largest datagram size. True with the
  // buffer's length the datagram's size and its sender in `from`. False on timeout
  // (error 0), on an unbound socket (kNotBound) or a failed or overlong read
  // (kReceiveFailed).
  bool receive(VType::MemoryBuffer& buffer, InetAddress& from, VThread::Time deadline);

  // Sends the bytes of `data` as one datagram to `to`. A would-block condition counts
  // as success (the datagram is lost). False with kNoBuffers or kSendFailed.
  bool send(const VType::MemoryBuffer& data, const InetAddress& to);
  // One datagram of the bytes of `first` followed by those of `second`, sent in one
  // gather call without copying.
  bool send(const VType::MemoryBuffer& first, const VType::MemoryBuffer& second,
            const InetAddress& to);

  bool set_broadcast();
  // A zero size leaves that buffer as it is.
  bool set_buffer_sizes(int send_bytes, int receive_bytes);
  bool set_multicast_ttl(int ttl);

 private:
  struct Record;
  bool send_pieces(const void* first, uint32_t first_length, const void* second,
                   uint32_t second_length, const InetAddress& to);
  void refresh_local_address();

  std::unique_ptr<Record> record_;
};

}  // namespace VIO
