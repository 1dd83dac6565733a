// Client: sends one request to a server and waits for its response, over UDP.
//
// The request and the response may each span many datagrams (io/rpc/invoke_base.h). An
// invocation sends the request parts paced to client_max_bytes_per_second (boosted for a
// server on this machine, io/rpc/send_at_rate.h), polls the server with REQUEST until it has
// every part (resending those a NAK lists), then collects the response parts, asking
// again with RESPONSE for those that went missing, and finally acknowledges with ACK.
//
// Silence: every wait for a datagram lasts the current interval, which starts at
// retry_interval for each invocation and whenever a datagram of the invocation arrives,
// and doubles on the second and later silent waits up to 16 x retry_interval. More than
// no_response_retries silent waits in a row, or an invocation older than
// request_timeout, end it. A server that answers BACKOFF makes the client double its
// interval, sleep for it and give the invocation up.
//
// Failure returns no response; the reason is on the "client" channel. After a failure
// of the finder form the finder is told its address is stale, so that the next
// invocation searches for the server again. The socket lives across invocations and is
// closed after a response of more than 1,000,000 bytes (the next invocation opens a new
// one).
//
// Thread safety: invoke() may be called from any thread; invocations on one client are
// serialised by its lock (held for the whole invocation, sleeps and the finder search
// included), and several clients run independently. set_buffer_sizes does not take the
// lock; call it before the first invocation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/rpc/rpc_socket.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/source.h"

namespace VIO {

class AddressFinder;  // io/rpc/address_finder.h
class ClientImpl;

class Client {
 public:
  // Opens the client's socket when it needs one (in the program: a UDPSocket with
  // time-to-live 16). Tests give the client a scripted socket instead.
  using SocketFactory = std::function<std::unique_ptr<RpcSocket>()>;

  Client(VThread::Time retry_interval, uint32_t no_response_retries, VThread::Time request_timeout);
  Client(VThread::Time retry_interval, uint32_t no_response_retries, VThread::Time request_timeout,
         SocketFactory socket_factory);
  // Closes the socket and deletes the parts and any response held.
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Invokes the server that `finder` finds. The response reads the server's bytes in
  // order; null means failure, and is also the result of every one-way invocation
  // (which sends its parts once and no ACK). When the finder finds nothing, nothing is
  // sent and the finder is not invalidated.
  // REQUIRES: `request` stays unchanged until invoke returns (the parts are views).
  std::unique_ptr<VType::Source> invoke(AddressFinder& finder, const VType::MemoryBuffer& request,
                                        bool oneway);
  // As above, to a fixed address: the ACK is sent for one-way invocations too, and
  // nothing is invalidated on failure.
  std::unique_ptr<VType::Source> invoke(const InetAddress& server,
                                        const VType::MemoryBuffer& request, bool oneway);

  // Stores the buffer sizes for every socket the client opens (0 leaves the system's
  // default), opens the socket if there is none and applies them to it.
  bool set_buffer_sizes(int32_t send_bytes, int32_t receive_bytes);

  // The pacing rate of request parts; client_max_bytes_per_second unless set.
  void set_rate(double bytes_per_second);

  // The socket's local address (zero before the socket is bound or when there is none).
  InetAddress local_address() const;
  // Whether the client holds a socket now.
  bool has_socket() const;

 private:
  std::unique_ptr<ClientImpl> impl_;
};

}  // namespace VIO
