/*
 * Wraps the Linux socket calls for IPv4 datagrams, keeping no state beyond the descriptor the
 * caller holds. Failures of bind, join, send and receive pass errno through net_result at once,
 * before another call can overwrite it; the option setters return only a bool and leave errno as
 * it is. Options that affect binding, such as address reuse, have to be set between udp_open and
 * udp_bind. A reader can call wait_readable first and then receive_datagram without waiting.
 */
#include "vornhalt/port/udp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace port {

NetResult net_result(int e) {
  NetResult r;
  r.os_error = e;
  switch (e) {
    case 0:
      r.error = NetError::none;
      break;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where the two names share one value, as on Linux, a second case label would be a duplicate
    // and fail to compile.
    case EWOULDBLOCK:
#endif
      r.error = NetError::would_block;
      break;
    case ENOBUFS:
      r.error = NetError::no_buffers;
      break;
    case EADDRINUSE:
      r.error = NetError::address_in_use;
      break;
    case EACCES:
    case EPERM:
      r.error = NetError::access_denied;
      break;
    default:
      r.error = NetError::other;
      break;
  }
  return r;
}

namespace {

// Both values are stored unswapped, so port 7000 must arrive here already as htons(7000). Clearing
// the structure first also zeroes its padding.
sockaddr_in make_address(uint32_t address, uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = port;
  sa.sin_addr.s_addr = address;
  return sa;
}

bool set_int_option(SocketHandle s, int level, int name, int value) {
  return setsockopt(s, level, name, &value, sizeof value) == 0;
}

}  // namespace

SocketHandle udp_open() {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return s < 0 ? kNoSocket : s;
}

void udp_close(SocketHandle s) {
  if (s != kNoSocket) close(s);
}

bool set_reuse_address(SocketHandle s, bool on) {
  return set_int_option(s, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

bool set_broadcast(SocketHandle s, bool on) {
  return set_int_option(s, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}

bool set_send_buffer(SocketHandle s, int bytes) {
  return set_int_option(s, SOL_SOCKET, SO_SNDBUF, bytes);
}

bool set_receive_buffer(SocketHandle s, int bytes) {
  return set_int_option(s, SOL_SOCKET, SO_RCVBUF, bytes);
}

bool set_multicast_ttl(SocketHandle s, int ttl) {
  return set_int_option(s, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

bool set_multicast_interface(SocketHandle s, uint32_t address) {
  in_addr a;
  a.s_addr = address;
  return setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) == 0;
}

bool set_multicast_all(SocketHandle s, bool on) {
  return set_int_option(s, IPPROTO_IP, IP_MULTICAST_ALL, on ? 1 : 0);
}

// The length passed leaves out the terminating null: "lo" goes in as 2 bytes.
bool bind_to_device(SocketHandle s, const char* device) {
  return setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, device,
                    static_cast<socklen_t>(std::strlen(device))) == 0;
}

NetResult add_membership(SocketHandle s, uint32_t group, uint32_t interface_address) {
  ip_mreq m;
  m.imr_multiaddr.s_addr = group;
  m.imr_interface.s_addr = interface_address;
  if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0) return {};
  return net_result(errno);
}

NetResult udp_bind(SocketHandle s, uint32_t address, uint16_t port) {
  const sockaddr_in sa = make_address(address, port);
  if (bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return {};
  return net_result(errno);
}

bool local_name(SocketHandle s, uint32_t* address, uint16_t* port) {
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET)
    return false;
  *address = sa.sin_addr.s_addr;
  *port = sa.sin_port;
  return true;
}

int wait_readable(SocketHandle s, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so repeated signals cannot stretch the wait. It is used only for
  // positive timeouts; negative and zero ones are passed to poll unchanged each time.
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  int wait = timeout_ms;
  for (;;) {
    pollfd p{s, POLLIN, 0};
    const int n = poll(&p, 1, wait);
    // A pending socket error counts as readable, so the following receive can collect it; other
    // events alone, such as POLLNVAL for a closed descriptor, are a failure.
    if (n > 0) return (p.revents & (POLLIN | POLLERR)) != 0 ? 1 : -1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
    if (timeout_ms > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      // With a timeout of 100 ms and a signal after 30, poll is called again with about 70. Past
      // the deadline it gets 0, a last look, since a negative value would wait for ever.
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
  }
}

NetResult send_datagram(SocketHandle s, const Piece* pieces, int count, uint32_t address,
                        uint16_t port) {
  sockaddr_in sa = make_address(address, port);
  ssize_t n;
  do {
    if (count == 1) {
      n = sendto(s, pieces[0].data, pieces[0].length, MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } else {
      iovec iov[2];
      const int used = count < 2 ? count : 2;
      for (int i = 0; i < used; ++i) {
        // iov_base is not const because receives share the structure; sendmsg only reads through
        // it.
        iov[i].iov_base = const_cast<void*>(pieces[i].data);
        iov[i].iov_len = pieces[i].length;
      }
      msghdr m;
      std::memset(&m, 0, sizeof m);
      m.msg_name = &sa;
      m.msg_namelen = sizeof sa;
      m.msg_iov = iov;
      m.msg_iovlen = static_cast<size_t>(used);
      n = sendmsg(s, &m, MSG_NOSIGNAL);
    }
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return {};
  return net_result(errno);
}

NetResult receive_datagram(SocketHandle s, void* buffer, uint32_t capacity, bool wait,
                           uint32_t* length, uint32_t* from_address, uint16_t* from_port) {
  sockaddr_in sa;
  ssize_t n;
  do {
    // The kernel overwrites the length with the size it stored, so it is set afresh for each
    // attempt.
    socklen_t len = sizeof sa;
    std::memset(&sa, 0, sizeof sa);
    // MSG_TRUNC makes the call return the datagram's real size, so a datagram that did
    // not fit is seen rather than silently cut.
    n = recvfrom(s, buffer, capacity, MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT),
                 reinterpret_cast<sockaddr*>(&sa), &len);
  } while (n < 0 && errno == EINTR);
  // This has to come before the cast below, which would turn -1 into a huge size. A result of 0 is
  // an empty datagram and a success.
  if (n < 0) return net_result(errno);
  // For a capacity of 100 and a datagram of 150 bytes, n is 150: the buffer holds the first 100
  // and the output parameters stay unset. The result is filled by hand because recvfrom set no
  // errno, and net_result would report EMSGSIZE as other.
  if (static_cast<size_t>(n) > capacity) {
    NetResult r;
    r.error = NetError::truncated;
    r.os_error = EMSGSIZE;
    return r;
  }
  *length = static_cast<uint32_t>(n);
  *from_address = sa.sin_addr.s_addr;
  *from_port = sa.sin_port;
  return {};
}

}  // namespace port
