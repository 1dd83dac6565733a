// The client transport of the program: the authenticated request client, the
// service's finder and the reliable-multicast receiver on the service's group.
//
// It is what a database client gets unless a test installs a transport factory of its
// own (tes/client.h).
//
// Thread safety: as ClientTransport (tes/client.h): the request client serialises the
// invocations; the receiver calls the client on its worker thread.
#pragma once

#include <memory>
#include <string>

#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/srm/large_srm_receiver.h"
#include "vornhalt/io/srm/srm_callback.h"
#include "vornhalt/tes/client.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/type/memory_buffer.h"

namespace VTES {

// The receiver's callback: hands the stream to the client, on the receiver's worker.
class ClientSRMCallback : public VIO::SRMCallback {
 public:
  explicit ClientSRMCallback(Client& client) : client_(client) {}
  void on_data(const VIO::InetAddress& group, const std::string& session,
               const VType::MemoryBuffer& data) override;
  void on_failure(const VIO::InetAddress& group, const std::string& session) override;
  void on_new_session(const VIO::InetAddress& group, const std::string& session) override;

 private:
  Client& client_;
};

// The receiver half of a client transport: joins, holds, places and configures one
// receiver on the service's group and routes its callbacks to the client. A subclass
// says how the receiver is made and does the requests.
class ReceiverTransport : public ClientTransport {
 public:
  void join(const WireAddress& group, const WireAddress& announced) override;
  void listen(Client& client) override;
  void set_hold(bool hold) override;
  void set_position(VType::Source& source) override;
  void configure(int32_t send, int32_t receive, int32_t window) override;
  void close_receiver() override;
  // Any thread: the receiver's session and counters.
  ReceiverReport receiver_report() override;

  // Null before the first join and after close_receiver.
  VIO::LargeSRMReceiver* receiver() const { return receiver_.get(); }

 protected:
  virtual std::unique_ptr<VIO::LargeSRMReceiver> make_receiver(const VIO::InetAddress& group) = 0;

 private:
  // Held where receiver_ is made or destroyed, against receiver_report on another thread.
  VThread::Mutex report_lock_;
  std::unique_ptr<VIO::LargeSRMReceiver> receiver_;
  std::unique_ptr<ClientSRMCallback> callback_;
};

std::unique_ptr<ClientTransport> make_network_transport(const std::string& service_name);

}  // namespace VTES
