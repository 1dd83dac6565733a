#include "vornhalt/tes/client.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "vornhalt/config/parameters.h"
#include "vornhalt/port/thread_annotations.h"
#include "vornhalt/tes/base_table.h"
#include "vornhalt/tes/database_dump.h"
#include "vornhalt/tes/network_transport.h"
#include "vornhalt/tes/writer.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/thread.h"
#include "vornhalt/type/memory_source.h"
#include "vornhalt/util/monitor.h"

namespace VTES {

ClientTransport::~ClientTransport() = default;

namespace {
std::atomic<TransportFactory> transport_factory{nullptr};
}  // namespace

void set_transport_factory(TransportFactory factory) { transport_factory.store(factory); }

std::unique_ptr<ClientTransport> make_transport(const std::string& service_name) {
  TransportFactory factory = transport_factory.load();
  return factory != nullptr ? factory(service_name) : make_network_transport(service_name);
}

// The test mode's reload announcer: shared between the client and its thread, so that
// the thread may outlive the client and then only notices that it is to stop.
struct Client::EstablisherState {
  explicit EstablisherState(Database& db) : database(&db) {}
  VThread::Mutex mutex;
  Database* database GUARDED_BY(mutex);
  bool stop GUARDED_BY(mutex) = false;
  bool busy GUARDED_BY(mutex) = false;  // a reload is under way
};

class Client::Establisher : public VThread::DetachedThread {
 public:
  explicit Establisher(std::shared_ptr<EstablisherState> state) : state_(std::move(state)) {}

 protected:
  void run() override {
    if (!wait(VThread::from_seconds(10))) return;
    for (;;) {
      Database* database = nullptr;
      {
        VThread::ScopedLock hold(state_->mutex);
        if (state_->stop) return;
        state_->busy = true;
        database = state_->database;
      }
      // The writer is taken without the state's lock, which the client may take while
      // it holds the database's lock.
      {
        Writer writer(*database);
        writer.notify_reloaded(true);
      }
      {
        VThread::ScopedLock hold(state_->mutex);
        state_->busy = false;
      }
      const double pause = static_cast<double>(VConfig::params::database_establish_test.get()) +
                           static_cast<double>(std::rand() % 100) / 100.0;
      if (!wait(VThread::from_seconds(pause))) return;
    }
  }

 private:
  // Sleeps in short steps; false once the client asks it to stop.
  bool wait(VThread::Time pause) {
    const VThread::Time step = VThread::from_seconds(0.1);
    for (VThread::Time slept = 0; slept < pause; slept += step) {
      {
        VThread::ScopedLock hold(state_->mutex);
        if (state_->stop) return false;
      }
      VThread::sleep(step);
    }
    return true;
  }

  std::shared_ptr<EstablisherState> state_;
};

Client::Client(Database& database, std::string service_name,
               std::unique_ptr<ClientTransport> transport, Handler failure_handler,
               Handler retry_notifier)
    : database_(database),
      transport_(std::move(transport)),
      failure_handler_(std::move(failure_handler)),
      retry_notifier_(std::move(retry_notifier)),
      handler_(
          database, std::move(service_name), [this] { return transport_->read_key(); },
          [this](bool force) {
            if (force) force_dump_.store(true);
            sync();
          }),
      retry_pause_(VThread::from_seconds(1)) {}

Client::~Client() {
  closing_.store(true);
  stop_establisher();
  transport_->close_receiver();
}

bool Client::ensure_authenticated(int32_t level) {
  while (!closing_.load() && auth_level_.load() < level) {
    client_note(service_name(), "Authenticating from thread ", VThread::Thread::current().id());
    int32_t reached = 0;
    if (transport_->authenticate(level, reached)) {
      client_note(service_name(), "Authenticated");
      auth_level_.store(reached);
      continue;
    }
    client_note(service_name(), "Failed to authenticate");
    if (failure_handler_) {
      client_note(service_name(), "Invoking failure error handler");
      failure_handler_(service_name());
      return false;
    }
    VUtil::Monitor& warning = VUtil::channels::warning();
    if (warning.enabled()) {
      VThread::ScopedLock line(warning.lock());
      warning << transport_->client_description() << " attempting to contact service "
              << service_name() << '\n';
    }
    if (retry_notifier_) retry_notifier_(service_name());
  }
  return !closing_.load();
}

std::unique_ptr<VType::Source> Client::invoke(VType::MemoryBuffer& payload, bool oneway,
                                              int32_t cipher, int32_t operation) {
  std::unique_ptr<VType::Source> reply;
  while (!closing_.load()) {
    if (!ensure_authenticated(operation == kUpdateOperation ? 2 : 1)) break;
    reply = transport_->invoke(payload, oneway, cipher, operation);
    if (reply != nullptr || oneway) break;
    auth_level_.store(0);
  }
  return reply;
}

bool Client::sync() {
  client_note(service_name(), "Entering sync");
  while (!closing_.load()) {
    if (sync_attempt()) break;
    if (first_session_pending_.load() && failure_handler_) {
      client_note(service_name(), "Sync failed");
      return false;
    }
    VThread::sleep(retry_pause_);
  }
  return !closing_.load();
}

namespace {

// Releases the receiver's hold when an attempt ends, whichever way.
class HoldRelease {
 public:
  explicit HoldRelease(ClientTransport& transport) : transport_(transport) {}
  ~HoldRelease() {
    if (held_) transport_.set_hold(false);
  }
  HoldRelease(const HoldRelease&) = delete;
  HoldRelease& operator=(const HoldRelease&) = delete;
  void hold() {
    transport_.set_hold(true);
    held_ = true;
  }

 private:
  ClientTransport& transport_;
  bool held_ = false;
};

// Everything a source still holds. Cipher sources may count up to a block of padding
// in available(), so reads stay a block short of it until the end.
std::vector<uint8_t> remaining_bytes(VType::Source& source) {
  std::vector<uint8_t> rest;
  while (!source.at_end()) {
    const uint32_t left = source.available();
    const uint32_t step = std::min<uint32_t>(left > 32 ? left - 32 : 1, 1u << 16);
    const size_t at = rest.size();
    rest.resize(at + step);
    if (!source.get_bytes(step, rest.data() + at)) {
      rest.resize(at);
      break;
    }
  }
  return rest;
}

bool keeps_rows(Database& database) {
  VThread::ScopedReadWriteLock hold(database.lock(), VThread::kShared);
  for (uint32_t i = 0; i < database.table_count(); ++i) {
    BaseTable* table = database.table(i, false);
    if (table != nullptr && !table->is_event_table()) return true;
  }
  return false;
}

}  // namespace

bool Client::sync_attempt() {
  client_note(service_name(), "Entering sync_attempt");
  if (!ensure_authenticated(1)) return false;

  client_note(service_name(), "Getting database group");
  VType::DynamicMemoryBuffer payload(1024);
  std::unique_ptr<VType::Source> reply = invoke(payload, false, kNoKey, kGetGroupOperation);
  if (reply == nullptr) return false;

  GroupHead head;
  head.read(*reply);
  const WireAddress announced = head.group;
  WireAddress found;
  if (transport_->literal_address(found)) {
    // The service was named by address: the group's host is that address, the port
    // stays as the server sent it.
    std::copy(found.bytes.begin(), found.bytes.begin() + 4, head.group.bytes.begin());
  }
  if (head.schema_version != database_.schema_version()) {
    VUtil::Monitor& warning = VUtil::channels::warning();
    if (warning.enabled()) {
      VThread::ScopedLock line(warning.lock());
      warning << service_name() << ": "
              << "Wrong schema version - you may need to upgrade" << '\n';
    }
    return false;
  }
  if (!reply->ok()) return false;
  client_note(service_name(), "Group is ", head.group.text());

  if (transport_->join(head.group, announced, *this)) {
    stop_establisher();
    listening_.store(true);
    if (VConfig::params::database_establish_test.get() != 0) start_establisher();
    handler_.set_session_restarted(false);
  }

  HoldRelease hold(*transport_);
  hold.hold();
  transport_->set_position(*reply);
  BufferHints hints;
  hints.read(*reply);
  if (reply->ok()) {
    if (hints.socket_buffer != 0)
      transport_->set_buffer_sizes(hints.socket_buffer, hints.socket_buffer);
    if (hints.receive_buffer != 0 || hints.repair_window != 0)
      transport_->configure(0, hints.receive_buffer, hints.repair_window);
  }

  if (database_.locked_transaction_number() == head.transaction_number && !force_dump_.load()) {
    client_note(service_name(), "Skipping dump since correct transaction number");
    return true;
  }
  force_dump_.store(false);

  if (!keeps_rows(database_)) {
    payload.set_length(0);
    reply = invoke(payload, false, kNoKey, kGetGroupOperation);
    if (reply == nullptr) return false;
    GroupHead again;
    again.read(*reply);
    transport_->set_position(*reply);
    {
      Writer writer(database_);
      writer.notify_before_reload(true);
      database_.set_transaction_number(again.transaction_number);
      writer.notify_reloaded(true);
    }
    client_note(service_name(), "Synchronised with server");
    return true;
  }

  client_note(service_name(), "Getting dump");
  payload.set_length(0);
  reply = invoke(payload, false, kReadKey, kGetDumpOperation);
  if (reply == nullptr) {
    client_note(service_name(), "Failed to get dump");
    return false;
  }
  if (!load_dump(*reply)) return false;
  client_note(service_name(), "Synchronised with server");
  return true;
}

bool Client::load_dump(VType::Source& reply) {
  // The reply is taken in whole first: one pass of large reads through the decryption,
  // after which the tables read from memory value by value.
  std::vector<uint8_t> bytes = remaining_bytes(reply);
  const bool received = reply.ok();
  client_note(service_name(), "Writing dump to database");
  Writer writer(database_);
  client_note(service_name(), "Writing dump got lock");
  writer.notify_before_reload(true);
  client_note(service_name(), "Writing dump unmarshalling");
  const auto size = static_cast<uint32_t>(bytes.size());
  VType::ExternalMemoryBuffer buffer(size, bytes.data(), size, false);
  VType::MemorySource dump(&buffer, false);
  const bool loaded = received && read_database_dump(database_, dump) && dump.ok();
  // The position is the last thing in the reply. Reading stops before the dumps of
  // tables this replica does not have, so it is taken from the end of the reply, not
  // from where reading stopped. After a dump that broke off nothing is a position.
  if (loaded) {
    const uint32_t n = std::min<uint32_t>(dump.available(), StartPosition::kWireSize);
    VType::ExternalMemoryBuffer tail(n, bytes.data() + size - n, n, false);
    VType::MemorySource position(&tail, false);
    transport_->set_position(position);
  }
  client_note(service_name(), "Writing dump establishing");
  writer.notify_reloaded(true);
  if (loaded) return true;
  // Part of the tables may hold the new rows under the dump's transaction number; the
  // next attempt must not take that number for a replica in step.
  client_note(service_name(), "Failed to read dump");
  force_dump_.store(true);
  return false;
}

void Client::on_data(const uint8_t* data, uint32_t size) {
  if (closing_.load()) return;
  handler_.on_data(data, size);
}

bool Client::on_failure() {
  if (closing_.load()) return true;
  client_note(service_name(), "on_failure");
  return sync();
}

void Client::on_new_session(const std::string& session_name) {
  if (closing_.load()) return;
  client_note(service_name(), "New session ", session_name, " @ ", static_cast<const void*>(this));
  if (first_session_pending_.exchange(false)) {
    // The first announcement only tells that the stream has begun.
  } else {
    client_note(service_name(), "New session invalidating finder");
    transport_->invalidate_finder();
    auth_level_.store(0);
    client_note(service_name(), "New session calling sync");
    sync();
  }
  client_note(service_name(), "New session creating writer");
  Writer writer(database_);
  client_note(service_name(), "New session created writer");
  handler_.set_session_restarted(true);
  client_note(service_name(), "New session sending new session");
  writer.notify_new_session();
  client_note(service_name(), "New session sent new session");
}

void Client::start_establisher() {
  establisher_ = std::make_shared<EstablisherState>(database_);
  (new Establisher(establisher_))->start();
}

void Client::stop_establisher() {
  if (establisher_ == nullptr) return;
  for (bool first = true;; first = false) {
    {
      VThread::ScopedLock hold(establisher_->mutex);
      if (first) establisher_->stop = true;
      if (!establisher_->busy) break;
    }
    VThread::sleep(VThread::from_seconds(0.001));
  }
  establisher_.reset();
}

}  // namespace VTES
