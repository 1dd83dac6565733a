#include "vornhalt/io/net/udp_socket.h"

#include "vornhalt/config/parameters.h"
#include "vornhalt/io/net/network_mode.h"
#include "vornhalt/port/udp.h"
#include "vornhalt/util/monitor.h"

namespace VIO {

// The socket's private record; its address is the socket's identity in "udp" lines.
struct UDPSocket::Record {
  explicit Record(UDPSocket& s) : owner(s) {}

  UDPSocket& owner;
  port::SocketHandle handle = port::kNoSocket;
  InetAddress local_address;
  // What the system reported as the bound address, kept once the port is known (a bound
  // datagram socket's own address does not change afterwards).
  uint32_t bound_address = 0;
  uint32_t max_message_size = port::kMaxDatagramSize;
  bool local_mode = false;
  bool no_multicast = false;

  const void* id() const { return this; }
};

namespace {

VUtil::Monitor& udp() { return VUtil::channels::udp(); }

}  // namespace

UDPSocket::UDPSocket(int ttl) : record_(std::make_unique<Record>(*this)) {
  Record& r = *record_;
  const NetworkMode& mode = network_mode();
  r.local_mode = mode.local_mode;
  r.no_multicast = mode.no_multicast;

  r.handle = port::udp_open();
  if (r.handle == port::kNoSocket) {
    error_ = kCreateFailed;
    return;
  }
  if (VUtil::MonitorLine line{udp()})
    line << r.id() << ": created with socket " << static_cast<uint64_t>(r.handle);

  // Option failures are not errors of the socket.
  r.max_message_size = port::kMaxDatagramSize;
  port::set_multicast_ttl(r.handle, ttl);
  if (r.local_mode) {
    // A socket bound to 127.0.0.1 would not see datagrams sent to 127.255.255.255, so a
    // local-mode socket listens on every address of the loopback device only.
    port::bind_to_device(r.handle, "lo");
  }
  // Sends to 127.255.255.255 are broadcasts, which the system refuses without the option.
  if (r.local_mode || r.no_multicast) port::set_broadcast(r.handle, true);

  const uint32_t interface_address = multicast_interface();
  if (interface_address != 0 && !port::set_multicast_interface(r.handle, interface_address)) {
    if (VUtil::MonitorLine line{udp()}) line << r.id() << ": cannot set socket multicast interface";
  }
  if (VUtil::MonitorLine line{udp()}) {
    line << r.id() << ": set socket options\n";
    line << r.id() << ": created event";
  }
}

UDPSocket::~UDPSocket() { port::udp_close(record_->handle); }

const InetAddress& UDPSocket::local_address() const { return record_->local_address; }

void UDPSocket::refresh_local_address() {
  Record& r = *record_;
  uint32_t address = r.bound_address;
  uint16_t port = r.local_address.port;
  if (port == 0) {
    if (!port::local_name(r.handle, &address, &port) || port == 0) return;
    r.bound_address = address;
  }
  const uint32_t interface_address = multicast_interface();
  if (interface_address != 0) address = interface_address;
  r.local_address = InetAddress(address, port);
  if (VUtil::MonitorLine line{udp()}) line << r.id() << ": bound to " << r.local_address;
}

bool UDPSocket::bind(uint16_t port) {
  // Local mode also binds to the any-address: the socket is tied to the loopback device
  // at creation, so it receives the loopback broadcasts and nothing from outside.
  return bind_address(InetAddress(0, net_port(port)));
}

bool UDPSocket::bind_address(const InetAddress& local) {
  Record& r = *record_;
  // A named port may be shared on purpose: every member of a group on this host binds the
  // group's port, and in local mode every socket of a service binds the service's port.
  // A free port (0) never is: the system hands out for it, to a socket with this option,
  // ports that other live sockets with the option hold, and one of them would then
  // receive the other's datagrams.
  if (local.port != 0) port::set_reuse_address(r.handle, true);
  const port::NetResult result = port::udp_bind(r.handle, local.address, local.port);
  if (result.ok()) {
    refresh_local_address();
    return true;
  }
  if (result.error == port::NetError::address_in_use ||
      result.error == port::NetError::access_denied)
    error_ = kBindRefused;
  if (VUtil::MonitorLine line{udp()}) line << "Bind error " << result.os_error;
  return false;
}

bool UDPSocket::join(const InetAddress& group) {
  Record& r = *record_;
  if (r.local_address.port != 0) {
    if (r.local_address.port != group.port) return false;
  } else if (!bind(host_port(group.port))) {
    return false;
  }
  if (r.no_multicast || !group.is_multicast()) return true;
  if (!port::set_multicast_ttl(r.handle, 16)) return false;
  // Only the groups this socket joined, not every group joined on the host on its port.
  port::set_multicast_all(r.handle, false);
  const port::NetResult result =
      port::add_membership(r.handle, group.address, multicast_interface());
  if (!result.ok()) {
    if (VUtil::MonitorLine line{udp()}) line << r.id() << ": failed to add membership " << group;
    return false;
  }
  if (VUtil::MonitorLine line{udp()}) line << r.id() << ": added membership " << group;
  return true;
}

bool UDPSocket::send(const VType::MemoryBuffer& data, const InetAddress& to) {
  return send_pieces(data.data(), data.length(), nullptr, 0, to);
}

bool UDPSocket::send(const VType::MemoryBuffer& first, const VType::MemoryBuffer& second,
                     const InetAddress& to) {
  return send_pieces(first.data(), first.length(), second.data(), second.length(), to);
}

bool UDPSocket::send_pieces(const void* first, uint32_t first_length, const void* second,
                            uint32_t second_length, const InetAddress& to) {
  Record& r = *record_;
  error_ = kNoError;
  uint32_t address = to.address;
  if (to.is_multicast()) {
    const int forced_ttl = VConfig::params::multicast_ttl.get();
    if (forced_ttl != 0) port::set_multicast_ttl(r.handle, forced_ttl);
  }
  if (r.local_mode || (r.no_multicast && to.is_multicast())) address = loopback_broadcast();

  const port::Piece pieces[2] = {{first, first_length}, {second, second_length}};
  const port::NetResult result =
      port::send_datagram(r.handle, pieces, second != nullptr ? 2 : 1, address, to.port);
  if (result.ok()) {
    refresh_local_address();
    return true;
  }
  switch (result.error) {
    case port::NetError::would_block:
      return true;
    case port::NetError::no_buffers:
      error_ = kNoBuffers;
      return false;
    default:
      error_ = kSendFailed;
      return false;
  }
}

bool UDPSocket::receive(VType::MemoryBuffer& buffer, InetAddress& from, VThread::Time deadline) {
  Record& r = *record_;
  if (VUtil::MonitorLine line{udp()}) line << r.id() << ": receive";
  error_ = kNoError;
  if (r.local_address.port == 0) {
    error_ = kNotBound;
    return false;
  }
  buffer.reserve(r.max_message_size);

  uint32_t length = 0;
  uint32_t from_address = 0;
  uint16_t from_port = 0;
  // A datagram that is already queued is read at once; only when there is none does the
  // socket wait for one until the deadline.
  port::NetResult result = port::receive_datagram(r.handle, buffer.data(), buffer.capacity(), false,
                                                  &length, &from_address, &from_port);
  while (result.error == port::NetError::would_block) {
    int timeout_ms = -1;
    if (deadline != 0) {
      const VThread::Time left = deadline - VThread::now();
      if (left < 1'000'000) return false;  // past, or under a millisecond: the look was the poll
      timeout_ms = left / 1'000'000 > 0x7fffffff ? 0x7fffffff : static_cast<int>(left / 1'000'000);
    }
    if (port::wait_readable(r.handle, timeout_ms) != 1) return false;
    result = port::receive_datagram(r.handle, buffer.data(), buffer.capacity(), false, &length,
                                    &from_address, &from_port);
  }
  if (VUtil::MonitorLine line{udp()}) line << r.id() << ": calling WSARecvFrom";
  if (!result.ok()) {
    buffer.set_length(0);
    error_ = kReceiveFailed;
    return false;
  }
  from = InetAddress(from_address, from_port);
  if (VUtil::MonitorLine line{udp()}) line << "WSARecvFrom " << from << " returns " << length;
  buffer.set_length(length);
  return true;
}

bool UDPSocket::set_broadcast() { return port::set_broadcast(record_->handle, true); }

bool UDPSocket::set_buffer_sizes(int send_bytes, int receive_bytes) {
  if (send_bytes != 0 && !port::set_send_buffer(record_->handle, send_bytes)) return false;
  if (receive_bytes != 0 && !port::set_receive_buffer(record_->handle, receive_bytes)) return false;
  return true;
}

bool UDPSocket::set_multicast_ttl(int ttl) { return port::set_multicast_ttl(record_->handle, ttl); }

}  // namespace VIO
