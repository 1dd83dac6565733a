// RpcSocket: the datagram operations of the request client, behind one seam.
//
// The client and its rate-limited sender use only these calls; in the program they go
// to a UDPSocket (open_rpc_socket), while tests put a scripted socket in its place so
// that a whole invocation runs on a test clock. The meaning of every call is that of the
// UDPSocket operation of the same name (io/net/udp_socket.h), error codes included.
//
// Thread safety: none; the socket is used only by the invoking thread.
#pragma once

#include <cstdint>
#include <memory>

#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"

namespace VIO {

class RpcSocket {
 public:
  RpcSocket() = default;
  RpcSocket(const RpcSocket&) = delete;
  RpcSocket& operator=(const RpcSocket&) = delete;
  virtual ~RpcSocket();

  virtual bool send(const VType::MemoryBuffer& data, const InetAddress& to) = 0;
  virtual bool send(const VType::MemoryBuffer& first, const VType::MemoryBuffer& second,
                    const InetAddress& to) = 0;
  virtual bool receive(VType::MemoryBuffer& buffer, InetAddress& from, VThread::Time deadline) = 0;
  virtual bool set_buffer_sizes(int send_bytes, int receive_bytes) = 0;
  virtual const InetAddress& local_address() const = 0;
  // The deferred error code of the last send or receive.
  virtual int32_t error() const = 0;
};

// A UDPSocket with multicast time-to-live `ttl`.
std::unique_ptr<RpcSocket> open_udp_rpc_socket(int ttl);

}  // namespace VIO
