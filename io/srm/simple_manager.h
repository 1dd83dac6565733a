// SimpleManager: the process's shared sockets for reliable multicast NAKs.
//
// One per process, created with the first SimpleClient. It holds a socket with
// time-to-live 1 bound to an ephemeral port (the NAK socket: reserved, nothing sends or
// receives on it), and the send socket, time-to-live 15, also on an ephemeral port,
// through which every receiver of the process sends its NAKs under send_lock(). If
// either socket cannot be bound the process ends ("fatal").
//
// Thread safety: send() requires send_lock() held; send_port() from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/io/srm/srm_transport.h"
#include "vornhalt/port/thread_annotations.h"
#include "vornhalt/thread/mutex.h"

namespace VIO {

class SimpleManager final : public SRMNakSender {
 public:
  SimpleManager();
  ~SimpleManager() override;

  // The process's manager, created on first use and never destroyed.
  static SimpleManager& instance();

  VThread::Mutex& send_lock() override RETURN_CAPABILITY(send_lock_) { return send_lock_; }
  void send(const VType::MemoryBuffer& packet, const InetAddress& to) override REQUIRES(send_lock_);
  uint16_t send_port() override { return send_port_; }

 private:
  UDPSocket nak_socket_{1};
  VThread::Mutex send_lock_;
  UDPSocket send_socket_ GUARDED_BY(send_lock_){15};
  uint16_t send_port_ = 0;  // as stored (network order)
};

}  // namespace VIO
