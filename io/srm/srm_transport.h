// What an SRM receiver needs of the network, behind two small interfaces.
//
// A SimpleClient receives on one socket joined to its group (SRMGroupSocket) and sends
// its NAKs through the process's shared NAK sender (SRMNakSender, the SimpleManager).
// The defaults are a UDPSocket and the SimpleManager; tests hand in their own, so that
// the protocol can be driven packet by packet, on a test clock, without sockets.
//
// Thread safety: a group socket is used by its client's worker alone (or by the thread
// that drives a client without a worker). A NAK sender is shared by every receiver of
// the process; send() REQUIRES its send_lock() held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"

namespace VIO {

class SRMGroupSocket {
 public:
  // Deferred error code of a receive on a socket that was never bound.
  static constexpr int32_t kNeverBound = 2;

  SRMGroupSocket() = default;
  SRMGroupSocket(const SRMGroupSocket&) = delete;
  SRMGroupSocket& operator=(const SRMGroupSocket&) = delete;
  virtual ~SRMGroupSocket() = default;

  virtual bool bind(uint16_t port_host_order) = 0;
  virtual bool join(const InetAddress& group) = 0;
  // One datagram into `buffer` (its length set to the datagram's size, grown up to the
  // largest datagram), its sender into `from`. False when nothing came before the
  // absolute `deadline`, or on an error (see error()).
  virtual bool receive(VType::DynamicMemoryBuffer& buffer, InetAddress& from,
                       VThread::Time deadline) = 0;
  // The socket's deferred error code (0 none, kNeverBound, ...).
  virtual int32_t error() const = 0;
  virtual InetAddress local_address() const = 0;
  virtual bool set_buffer_sizes(int32_t send, int32_t receive) = 0;
};

class SRMNakSender {
 public:
  SRMNakSender() = default;
  SRMNakSender(const SRMNakSender&) = delete;
  SRMNakSender& operator=(const SRMNakSender&) = delete;
  virtual ~SRMNakSender() = default;

  // Serialises the NAK sends of all receivers of the process.
  virtual VThread::Mutex& send_lock() = 0;
  // Sends one packet; the result is not reported.
  virtual void send(const VType::MemoryBuffer& packet, const InetAddress& to)
      REQUIRES(send_lock()) = 0;
  // The port the NAKs leave from, as stored (network byte order).
  virtual uint16_t send_port() = 0;
};

struct SRMTransport {
  // Makes the group socket (time-to-live 16). Empty: a UDPSocket.
  std::function<std::unique_ptr<SRMGroupSocket>()> make_socket;
  // Empty: the process's SimpleManager. Must outlive the client.
  SRMNakSender* naks = nullptr;
  // Whether the client starts its worker thread; a test that feeds packets itself
  // (SimpleClient::TEST_receive, TEST_tick) turns it off.
  bool start_worker = true;
  // The tick interval; 0: simple_srm_tick_interval (read once per process).
  VThread::Time tick_interval = 0;
  // The relays' port; -1: multicast_proxy_port.
  int32_t proxy_port = -1;
};

// The group socket of the default transport: a UDPSocket with time-to-live 16.
std::unique_ptr<SRMGroupSocket> make_udp_group_socket();

}  // namespace VIO
