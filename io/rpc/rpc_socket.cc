/*
 * Forwards each RpcSocket call to a UDPSocket without checks of its own, so results and error
 * codes come back as the socket gave them. The adapter class is private to this file; callers
 * obtain it, and own it, through open_udp_rpc_socket().
 */
#include "vornhalt/io/rpc/rpc_socket.h"

#include "vornhalt/io/net/udp_socket.h"

namespace VIO {
namespace {

class UdpRpcSocket final : public RpcSocket {
 public:
  explicit UdpRpcSocket(int ttl) : socket_(ttl) {}

  bool send(const VType::MemoryBuffer& data, const InetAddress& to) override {
    return socket_.send(data, to);
  }
  bool send(const VType::MemoryBuffer& first, const VType::MemoryBuffer& second,
            const InetAddress& to) override {
    return socket_.send(first, second, to);
  }
  bool receive(VType::MemoryBuffer& buffer, InetAddress& from, VThread::Time deadline) override {
    return socket_.receive(buffer, from, deadline);
  }
  bool set_buffer_sizes(int send_bytes, int receive_bytes) override {
    return socket_.set_buffer_sizes(send_bytes, receive_bytes);
  }
  const InetAddress& local_address() const override { return socket_.local_address(); }
  int32_t error() const override { return socket_.error(); }

 private:
  // Held by value, so it lives exactly as long as the adapter that the caller's unique_ptr owns.
  UDPSocket socket_;
};

}  // namespace

RpcSocket::~RpcSocket() = default;

std::unique_ptr<RpcSocket> open_udp_rpc_socket(int ttl) {
  return std::make_unique<UdpRpcSocket>(ttl);
}

}  // namespace VIO
