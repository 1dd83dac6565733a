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

#include "vornhalt/io/inet_address.h"
#include "vornhalt/io/srm_callback.h"
#include "vornhalt/tes/client.h"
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

std::unique_ptr<ClientTransport> make_network_transport(const std::string& service_name);

}  // namespace VTES
