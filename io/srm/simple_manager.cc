/*
 * Supplies the default ends of the SRM transport: the UDP group socket that a SimpleClient
 * receives on unless its transport makes another, and the process-wide manager that sends packets
 * for clients given no NAK sender of their own. Group sockets are made one per call, while the
 * manager's sockets are shared by its users.
 */
#include "vornhalt/io/srm/simple_manager.h"

#include "vornhalt/thread/singleton.h"
#include "vornhalt/util/monitor.h"

namespace VIO {

namespace {

// The group socket of the default transport.
class UDPGroupSocket final : public SRMGroupSocket {
 public:
  UDPGroupSocket() : socket_(16) {}

  // Takes host order, unlike the port inside an InetAddress; SimpleClient converts with
  // host_port() first.
  bool bind(uint16_t port_host_order) override { return socket_.bind(port_host_order); }
  bool join(const InetAddress& group) override { return socket_.join(group); }
  bool receive(VType::DynamicMemoryBuffer& buffer, InetAddress& from,
               VThread::Time deadline) override {
    return socket_.receive(buffer, from, deadline);
  }
  int32_t error() const override { return socket_.error(); }
  InetAddress local_address() const override { return socket_.local_address(); }
  bool set_buffer_sizes(int32_t send, int32_t receive) override {
    return socket_.set_buffer_sizes(send, receive);
  }

 private:
  UDPSocket socket_;
};

}  // namespace

std::unique_ptr<SRMGroupSocket> make_udp_group_socket() {
  return std::make_unique<UDPGroupSocket>();
}

SimpleManager::SimpleManager() {
  // Port 0 lets the system pick a free port, so several processes on one machine do not collide.
  if (!nak_socket_.bind(0))
    VUtil::channels::fatal() << "SRM SimpleManager: failed to bind nak sock" << VUtil::end_fatal;
  if (!send_socket_.bind(0))
    VUtil::channels::fatal() << "SRM SimpleManager: failed to bind send sock" << VUtil::end_fatal;
  // Read only after the bind, since the system has not chosen the port before it.
  send_port_ = send_socket_.local_address().port;
}

SimpleManager::~SimpleManager() = default;

SimpleManager& SimpleManager::instance() {
  // constinit rules out dynamic initialisation, so instance() does not depend on the order in
  // which static objects are constructed.
  static constinit VThread::Singleton<SimpleManager> the_manager;
  return the_manager.get([] { return std::make_unique<SimpleManager>(); });
}

void SimpleManager::send(const VType::MemoryBuffer& packet, const InetAddress& to) {
  send_socket_.send(packet, to);
}

}  // namespace VIO
