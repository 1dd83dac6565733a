// ClientImpl: the state and the phases of the request client (see io/rpc/client.h).
//
// Per invocation: request phase (send_request), response phase (receive_response),
// acknowledgement (send_ack), cleanup. A DATA part received in the request phase ends
// it and starts the response phase with that part stored; a NAK with an empty list
// also ends it. current_interval and no_response_count carry over from the request
// phase into the response phase of the same invocation.
//
// What the client does with datagrams the protocol does not foresee:
//   - a header that does not parse, or of another version, names no invocation; like a
//     datagram of another invocation it only resets the silence count;
//   - so does a datagram from another host than the server's, whatever its id (in local
//     mode, where every datagram goes to the loopback broadcast, loopback is the
//     server's host);
//   - a receive that fails at once (a socket that no send could bind) waits out the
//     rest of its wait before it counts as silence, so failing sends keep the schedule
//     of lost ones;
//   - a DATA part with a count below 1, or an index outside [0, count), is ignored
//     (after the interval reset every datagram of the invocation gets);
//   - a NAK whose part list does not parse is ignored; list entries beyond the request's
//     parts are skipped when sending;
//   - when a DATA part brings a new count, parts held at or beyond it are dropped, so a
//     finished response never holds more parts than its last count;
//   - a RESPONSE lists at most as many missing parts as fit in one datagram; the rest
//     are asked for once those arrive.
// The missing sets are kept as ranges, so a count taken from a datagram costs memory
// only in proportion to the parts actually received.
//
// Thread safety: `lock` is held by invoke for the whole invocation; the phases run
// under it on the invoking thread.
#pragma once

#include <cstdint>
#include <memory>

#include "vornhalt/io/finder/id.h"
#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/rpc/address_finder.h"
#include "vornhalt/io/rpc/client.h"
#include "vornhalt/io/rpc/invoke_base.h"
#include "vornhalt/io/rpc/message_header.h"
#include "vornhalt/io/rpc/part_set.h"
#include "vornhalt/io/rpc/rpc_socket.h"
#include "vornhalt/port/thread_annotations.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/source.h"

namespace VIO {

class ClientImpl : public InvokeBase {
 public:
  // A response larger than this closes the socket after the invocation.
  static constexpr uint64_t kLargeResponse = 1000000;
  // Capacity of a RESPONSE message.
  static constexpr uint32_t kMessageCapacity = 65459;
  // Buffer of the bodiless messages (REQUEST, ACK).
  static constexpr uint32_t kSmallMessageCapacity = 1024;
  // Multicast time-to-live of the client's socket.
  static constexpr int kTimeToLive = 16;

  ClientImpl(VThread::Time retry_interval, uint32_t no_response_retries,
             VThread::Time request_timeout, Client::SocketFactory socket_factory);
  ~ClientImpl() override;

  std::unique_ptr<VType::Source> invoke(AddressFinder& finder, const VType::MemoryBuffer& request,
                                        bool oneway) EXCLUDES(lock);
  std::unique_ptr<VType::Source> invoke(const InetAddress& server,
                                        const VType::MemoryBuffer& request, bool oneway)
      EXCLUDES(lock);
  bool set_buffer_sizes(int32_t send_bytes, int32_t receive_bytes);

  VThread::Mutex lock;
  const VThread::Time retry_interval;
  const uint32_t no_response_retries;
  const VThread::Time request_timeout;
  VThread::Time current_interval GUARDED_BY(lock);
  uint32_t no_response_count GUARDED_BY(lock) = 0;
  std::unique_ptr<RpcSocket> socket;
  Id request_id GUARDED_BY(lock);
  VThread::Time deadline GUARDED_BY(lock) = 0;
  InetAddress server GUARDED_BY(lock);
  bool oneway GUARDED_BY(lock) = false;
  int32_t part_total GUARDED_BY(lock) = 0;
  int32_t response_count GUARDED_BY(lock) = 1;
  int32_t send_buffer_size = 0;
  int32_t receive_buffer_size = 0;
  double rate;

 private:
  void begin(const VType::MemoryBuffer& request, bool oneway) REQUIRES(lock);
  bool send_request() REQUIRES(lock);
  bool receive_response() REQUIRES(lock);
  // True when the invocation must end: past its deadline ("<phase> invocation timeout
  // after ..." is written) or with more silent waits than no_response_retries.
  bool exhausted(const char* phase, uint32_t receives) REQUIRES(lock);
  // "<phase> had too many retries ..." when the retries ran out.
  void report_retries(const char* phase, uint32_t receives) REQUIRES(lock);
  void backoff() REQUIRES(lock);
  void send_poll() REQUIRES(lock);
  void send_resend_request(const PartSet& missing) REQUIRES(lock);
  void send_ack() REQUIRES(lock);
  // Sends a bodiless or part-list message and logs it.
  void send_message(const MessageHeader& header, VType::MemoryBuffer& buffer) REQUIRES(lock);
  // Sends the parts in `missing` and logs the outcome.
  bool send_parts(const PartSet& missing) REQUIRES(lock);
  // Takes the response; closes the socket after a large one.
  std::unique_ptr<VType::Source> finish(bool ok) REQUIRES(lock);
  // The receive outcome of one wait: the datagram's header and its body.
  struct Received;
  // Receives with deadline `until`; on a datagram of this invocation resets the
  // interval. Counts silence. Returns true when a datagram of this invocation arrived.
  bool receive(VThread::Time until, Received& out) REQUIRES(lock);
  // A DATA part that fits the count; false when it is to be ignored.
  static bool plausible(const MessageHeader& header);
  // The datagram the receive buffer holds, in a buffer of its own that fits it: a copy
  // in one of max_part_size() bytes (more when the datagram is longer), or, for a
  // datagram that fills most of it, the receive buffer itself. Null when memory runs out.
  std::unique_ptr<VType::MemoryBuffer> take_datagram() REQUIRES(lock);
  RpcSocket& open_socket();
  const InetAddress& local() const;

  Client::SocketFactory socket_factory_;
  // Every receive lands here, a buffer of the largest datagram size kept across
  // receives; what is kept of a datagram moves to a buffer of its own (take_datagram).
  std::unique_ptr<VType::MemoryBuffer> receive_buffer_ GUARDED_BY(lock);
};

}  // namespace VIO
