// IPv4 datagram sockets: the calls the runtime's UDP layer is built on.
//
// Addresses and ports are passed exactly as they sit in a socket address structure, in
// network byte order (the first octet in the lowest-addressed byte), so nothing here
// swaps bytes. A socket is a small integer handle; kNoSocket marks none.
//
// Every call that can fail reports a NetError and, where the caller prints it, the
// operating system's error number (errno).
//
// Thread safety: the calls are the operating system's; one socket may be used by several
// threads as the kernel allows, but the runtime confines each socket to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace port {

using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;

// The largest payload of one IPv4 UDP datagram (65,535 less the IP and UDP headers).
inline constexpr uint32_t kMaxDatagramSize = 65507;

enum class NetError {
  none,
  would_block,     // the call would have to wait (send: the datagram is dropped)
  no_buffers,      // no buffer space (ENOBUFS)
  address_in_use,  // EADDRINUSE
  access_denied,   // EACCES, EPERM
  truncated,       // a received datagram was longer than the buffer
  other,
};

// The outcome of a call, with the raw error number for messages.
struct NetResult {
  NetError error = NetError::none;
  int os_error = 0;
  bool ok() const { return error == NetError::none; }
};

// How an operating system error number is reported: EAGAIN/EWOULDBLOCK would_block,
// ENOBUFS no_buffers, EADDRINUSE address_in_use, EACCES and EPERM access_denied, 0 none,
// anything else other.
NetResult net_result(int os_error);

// Creates an AF_INET datagram socket (close-on-exec). kNoSocket on failure.
SocketHandle udp_open();
void udp_close(SocketHandle s);

// Socket options; each is true on success.
// Address reuse lets sockets share a named port. Set it only before binding a named port:
// a bind to port 0 with it on may be given a port that another live socket with it holds.
bool set_reuse_address(SocketHandle s, bool on);
bool set_broadcast(SocketHandle s, bool on);
bool set_send_buffer(SocketHandle s, int bytes);
bool set_receive_buffer(SocketHandle s, int bytes);
bool set_multicast_ttl(SocketHandle s, int ttl);
// `address` is the interface's own address; 0 lets the stack choose by route.
bool set_multicast_interface(SocketHandle s, uint32_t address);
// Whether a socket bound to the any-address receives groups joined by other sockets of
// the host on its port (on by default). The runtime turns it off on every joining socket.
bool set_multicast_all(SocketHandle s, bool on);
// Receives only what arrives on the named device ("lo") and sends only through it.
bool bind_to_device(SocketHandle s, const char* device);
// Joins `group` on the interface with address `interface_address` (0: by route).
NetResult add_membership(SocketHandle s, uint32_t group, uint32_t interface_address);

NetResult udp_bind(SocketHandle s, uint32_t address, uint16_t port);
// The socket's own address and port; false when the call fails.
bool local_name(SocketHandle s, uint32_t* address, uint16_t* port);

// Waits until a datagram can be read: 1 readable, 0 timed out, -1 failure. A negative
// timeout waits for ever, 0 only looks. Resumes after signals with the time left.
int wait_readable(SocketHandle s, int timeout_ms);

// Sends one datagram made of the given pieces (one or two; two is one gather send).
struct Piece {
  const void* data;
  size_t length;
};
NetResult send_datagram(SocketHandle s, const Piece* pieces, int count, uint32_t address,
                        uint16_t port);

// Reads one datagram into [buffer, buffer + capacity). With `wait` false it does not
// block (would_block when nothing is queued). On success *length is its size and
// *from_address, *from_port its sender. A datagram longer than the capacity is
// consumed and reported as truncated.
NetResult receive_datagram(SocketHandle s, void* buffer, uint32_t capacity, bool wait,
                           uint32_t* length, uint32_t* from_address, uint16_t* from_port);

}  // namespace port
