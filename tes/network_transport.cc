/*
 * Links a database client to its service along two paths. Requests go through the authenticated
 * client, which is given the service finder, while multicast data flows from the receiver through
 * ClientSRMCallback into the Client. join must come first, since it makes the receiver that listen
 * and the settings act on; close_receiver undoes both join and listen.
 */
#include "vornhalt/tes/network_transport.h"

#include <cstring>
#include <utility>

#include "vornhalt/auth/client_auth.h"
#include "vornhalt/config/parameters.h"
#include "vornhalt/io/finder/id.h"
#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/srm/large_srm_receiver.h"
#include "vornhalt/service/service_finder.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"

namespace VTES {
namespace {

// Both hold the address and the port in network order.
VIO::InetAddress to_inet(const WireAddress& a) {
  VIO::InetAddress out;
  std::memcpy(&out.address, a.bytes.data(), 4);
  std::memcpy(&out.port, a.bytes.data() + 4, 2);
  return out;
}

WireAddress to_wire(const VIO::InetAddress& a) {
  WireAddress out;
  std::memcpy(out.bytes.data(), &a.address, 4);
  std::memcpy(out.bytes.data() + 4, &a.port, 2);
  return out;
}

class NetworkTransport : public ReceiverTransport {
 public:
  // The retry interval, retry count and request timeout are read from the parameters once, here.
  explicit NetworkTransport(const std::string& service_name)
      : auth_(VThread::from_seconds(VConfig::params::database_retry_interval.get()),
              static_cast<uint32_t>(VConfig::params::database_no_response_retries.get()),
              VThread::from_seconds(VConfig::params::database_request_timeout.get())),
        finder_(service_name, false) {}

  // reached is written only on success, and then equals the level asked for; after a failure the
  // caller's value stands.
  bool authenticate(int32_t level, int32_t& reached) override {
    if (!auth_.authenticate(level, &finder_)) return false;
    reached = level;
    return true;
  }
  std::unique_ptr<VType::Source> invoke(VType::MemoryBuffer& payload, bool oneway, int32_t cipher,
                                        int32_t operation) override {
    return auth_.invoke(finder_, payload, oneway, cipher, operation);
  }
  VAuth::Decrypter read_key() override { return auth_.read_decrypter(); }
  std::string client_description() override { return VIO::client_description(); }
  bool literal_address(WireAddress& found) override {
    VIO::InetAddress address;
    // The lookup runs only for a literal finder; on either failure found is left untouched.
    if (!finder_.literal() || !finder_.find(address)) return false;
    found = to_wire(address);
    return true;
  }
  void invalidate_finder() override { finder_.invalidate(true); }
  void set_buffer_sizes(int32_t send, int32_t receive) override {
    auth_.set_buffer_sizes(send, receive);
  }

 protected:
  std::unique_ptr<VIO::LargeSRMReceiver> make_receiver(const VIO::InetAddress& group) override {
    return std::make_unique<VIO::LargeSRMReceiver>(group);
  }

 private:
  VAuth::ClientAuth auth_;
  VService::ServiceFinder finder_;
};

}  // namespace

// A later join moves the existing receiver to the new group, so the pointer and the callback
// registered by listen stay in place. The alternate group is set on both paths.
void ReceiverTransport::join(const WireAddress& group, const WireAddress& announced) {
  if (receiver_ != nullptr) {
    receiver_->rejoin(to_inet(group));
  } else {
    // Made before the lock is taken, so receiver_report waits only for the pointer to be stored,
    // not for the receiver to be built.
    auto made = make_receiver(to_inet(group));
    VThread::ScopedLock hold(report_lock_);
    receiver_ = std::move(made);
  }
  receiver_->set_alternate_group(to_inet(announced));
}

// Does nothing before the first join or while a callback is registered, so a second client is
// ignored until close_receiver. The receiver gets a raw pointer; callback_ keeps ownership.
void ReceiverTransport::listen(Client& client) {
  if (receiver_ == nullptr || callback_ != nullptr) return;
  callback_ = std::make_unique<ClientSRMCallback>(client);
  receiver_->add_callback(callback_.get());
}

// Like set_position and configure, this is dropped rather than remembered when there is no
// receiver, so it must follow join.
void ReceiverTransport::set_hold(bool hold) {
  if (receiver_ != nullptr) receiver_->set_hold(hold);
}

void ReceiverTransport::set_position(VType::Source& source) {
  if (receiver_ != nullptr) receiver_->set_position(source);
}

void ReceiverTransport::configure(int32_t send, int32_t receive, int32_t window) {
  if (receiver_ != nullptr) receiver_->configure(send, receive, window);
}

// The callback is unregistered before it is destroyed, so the receiver is not left with a dangling
// pointer. A later join makes a new receiver, and listen must then be called again. Calling this
// twice is harmless, as both pointers are then null.
void ReceiverTransport::close_receiver() {
  if (receiver_ != nullptr && callback_ != nullptr) receiver_->remove_callback(callback_.get());
  callback_.reset();
  VThread::ScopedLock hold(report_lock_);
  receiver_.reset();
}

ReceiverReport ReceiverTransport::receiver_report() {
  ReceiverReport r;
  // Held until the return, so that close_receiver on another thread cannot destroy the receiver
  // while its counters are read. With no receiver the default report is returned.
  VThread::ScopedLock hold(report_lock_);
  if (receiver_ == nullptr) return r;
  const VIO::SRMReceiverCounters c = receiver_->receiver().counters();
  r.session = receiver_->session_text();
  r.naks_sent = c.naks_sent;
  r.naks_suppressed = c.naks_suppressed;
  r.dropped_queue_full = c.dropped_queue_full;
  r.dropped_messages = receiver_->dropped_messages();
  return r;
}

void ClientSRMCallback::on_data(const VIO::InetAddress&, const std::string&,
                                const VType::MemoryBuffer& data) {
  client_.on_data(data.data(), data.length());
}

void ClientSRMCallback::on_failure(const VIO::InetAddress&, const std::string&) {
  client_.on_failure();
}

void ClientSRMCallback::on_new_session(const VIO::InetAddress&, const std::string& session) {
  // Also the announcement made when the callback is added, with zeros for a session not
  // yet known: it is the client's first, which only says that the stream has begun, so
  // that the first real change of session resynchronises.
  client_.on_new_session(session);
}

std::unique_ptr<ClientTransport> make_network_transport(const std::string& service_name) {
  return std::make_unique<NetworkTransport>(service_name);
}

}  // namespace VTES
