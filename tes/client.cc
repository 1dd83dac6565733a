#include "vornhalt/tes/client.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "vornhalt/auth/random.h"
#include "vornhalt/config/parameters.h"
#include "vornhalt/port/thread_annotations.h"
#include "vornhalt/tes/base_table.h"
#include "vornhalt/tes/database_dump.h"
#include "vornhalt/tes/network_transport.h"
#include "vornhalt/tes/read_guard.h"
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
          [this](bool force) { request_resync(false, force); }),
      retry_pause_(VThread::from_seconds(1)),
      resync_interval_(VThread::from_seconds(VConfig::params::database_resync_interval.get())),
      reporter_([this] { return report(); },
                VThread::from_seconds(VConfig::params::database_report_interval.get())) {}

Client::~Client() {
  closing_.store(true);
  reporter_.stop();
  stop_resync_thread();
  stop_establisher();
  transport_->close_receiver();
}

// Serves the requests for a sync from the receiver's callbacks.
class Client::ResyncThread : public VThread::JoinableThread {
 public:
  explicit ResyncThread(Client& client) : client_(client) {}

 protected:
  void* run(void*) override {
    client_.serve_resyncs();
    return nullptr;
  }

 private:
  Client& client_;
};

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
      failed_.store(true);
      reporter_.changed();
      failure_handler_(service_name());
      return false;
    }
    VUtil::MonitorLine(VUtil::channels::warning())
        << transport_->client_description() << " attempting to contact service " << service_name();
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
  {
    VThread::ScopedLock hold(resync_mutex_);
    while (syncing_ && !closing_.load())
      resync_settled_.wait_until(resync_mutex_, VThread::now() + VThread::from_seconds(0.1));
    syncing_ = true;
    last_sync_start_ = VThread::now();
  }
  syncs_.fetch_add(1);
  reporter_.changed();
  client_note(service_name(), "Entering sync");
  bool gave_up = false;
  while (!closing_.load()) {
    if (sync_attempt()) break;
    if (first_session_pending_.load() && failure_handler_) {
      client_note(service_name(), "Sync failed");
      gave_up = true;
      failed_.store(true);
      reporter_.changed();
      break;
    }
    VThread::sleep(retry_pause_);
  }
  // A sync that ends without success leaves the stream to flow again.
  if (gave_up || closing_.load()) transport_->set_hold(false);
  VThread::ScopedLock hold(resync_mutex_);
  syncing_ = false;
  while (resync_settled_.waiters(resync_mutex_) > 0) resync_settled_.signal(resync_mutex_);
  resync_wake_.signal(resync_mutex_);
  return !gave_up && !closing_.load();
}

void Client::request_resync(bool new_session, bool force_dump) {
  if (closing_.load()) return;
  if (force_dump) force_dump_.store(true);
  // What arrives from now on waits in the receiver's queue until the sync has placed the
  // receiver, instead of being applied to a replica out of step.
  transport_->set_hold(true);
  VThread::ScopedLock hold(resync_mutex_);
  resync_pending_ = true;
  resync_new_session_ = resync_new_session_ || new_session;
  ++resync_requests_;
  in_step_ = false;
  reporter_.changed();
  if (use_resync_thread_ && resync_thread_ == nullptr && !resync_stopping_) {
    resync_thread_ = new ResyncThread(*this);
    if (!resync_thread_->start()) {
      resync_thread_->join();  // never ran; deletes it
      resync_thread_ = nullptr;
    }
  }
  resync_wake_.signal(resync_mutex_);
}

bool Client::in_step() const {
  VThread::ScopedLock hold(resync_mutex_);
  return in_step_;
}

ReplicaReport Client::report() const {
  ReplicaReport r;
  r.database = service_name();
  r.receiver = transport_->receiver_report();
  r.stream_failures = stream_failures_.load();
  const uint64_t syncs = syncs_.load();
  r.resyncs = syncs > 0 ? syncs - 1 : 0;
  r.dumps_loaded = dumps_loaded_.load();
  ReadGuard guard(database_);
  const DatabaseState state = database_.state();
  r.transaction = state.transaction_number;
  r.checksum = state.content_checksum;
  for (uint32_t i = 0; i < database_.table_count(); ++i) {
    if (const BaseTable* table = database_.table(i, false)) r.rows += table->row_count();
  }
  // Under the guard, so that an in-step report names content the replica had in step.
  VThread::ScopedLock hold(resync_mutex_);
  r.state = in_step_ ? ReplicaState::kInStep
                     : (failed_.load() ? ReplicaState::kFailed : ReplicaState::kSyncing);
  return r;
}

void Client::set_resync_interval(VThread::Time interval) {
  VThread::ScopedLock hold(resync_mutex_);
  resync_interval_ = interval;
}

void Client::set_resync_thread(bool on) {
  VThread::ScopedLock hold(resync_mutex_);
  use_resync_thread_ = on;
}

VThread::Time Client::resync_due() const {
  VThread::ScopedLock hold(resync_mutex_);
  return resync_pending_ ? last_sync_start_ + resync_interval_ : 0;
}

bool Client::run_due_resync() {
  {
    VThread::ScopedLock hold(resync_mutex_);
    if (!resync_pending_ || syncing_ || VThread::now() < last_sync_start_ + resync_interval_)
      return false;
  }
  sync();
  return true;
}

bool Client::wait_until_settled(VThread::Time timeout) {
  const VThread::Time until = VThread::now() + timeout;
  VThread::ScopedLock hold(resync_mutex_);
  while (resync_pending_ || syncing_) {
    if (VThread::now() >= until) return false;
    resync_settled_.wait_until(resync_mutex_,
                               std::min(until, VThread::now() + VThread::from_seconds(0.01)));
  }
  return true;
}

void Client::serve_resyncs() {
  resync_mutex_.lock();
  while (!resync_stopping_) {
    if (!resync_pending_ || syncing_) {
      resync_wake_.wait(resync_mutex_);
    } else if (const VThread::Time due = last_sync_start_ + resync_interval_;
               VThread::now() < due) {
      resync_wake_.wait_until(resync_mutex_, due);
    } else {
      resync_mutex_.unlock();
      sync();
      resync_mutex_.lock();
    }
  }
  resync_mutex_.unlock();
}

void Client::stop_resync_thread() {
  ResyncThread* thread = nullptr;
  {
    VThread::ScopedLock hold(resync_mutex_);
    resync_stopping_ = true;
    thread = resync_thread_;
    resync_thread_ = nullptr;
    resync_wake_.signal(resync_mutex_);
  }
  if (thread != nullptr) thread->join();
}

uint64_t Client::begin_attempt() {
  bool new_session = false;
  uint64_t requests = 0;
  {
    VThread::ScopedLock hold(resync_mutex_);
    new_session = resync_new_session_;
    resync_new_session_ = false;
    resync_pending_ = false;
    requests = resync_requests_;
  }
  if (new_session) {
    // A new session of the service may come with new keys: the attempt finds the
    // service again and authenticates anew.
    transport_->invalidate_finder();
    auth_level_.store(0);
  }
  return requests;
}

void Client::end_attempt(bool ok, uint64_t requests) {
  if (!ok) return;  // the receiver stays held while the sync goes on
  {
    VThread::ScopedLock hold(resync_mutex_);
    if (resync_requests_ != requests) return;  // the next attempt places the receiver
    in_step_ = true;
  }
  failed_.store(false);
  reporter_.changed();
  transport_->set_hold(false);
}

namespace {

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
  const uint64_t requests = begin_attempt();
  const bool ok = attempt();
  end_attempt(ok, requests);
  return ok;
}

bool Client::attempt() {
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
    VUtil::MonitorLine(VUtil::channels::warning())
        << service_name() << ": Wrong schema version - you may need to upgrade";
    return false;
  }
  if (!reply->ok()) return false;
  client_note(service_name(), "Group is ", head.group.text());

  transport_->join(head.group, announced);
  // Held and placed before it calls anyone: a packet that came first would otherwise
  // announce a session and start a second sync.
  transport_->set_hold(true);
  transport_->set_position(*reply);
  {
    VThread::ScopedLock hold(resync_mutex_);
    placed_since_notice_ = true;
  }
  BufferHints hints;
  hints.read(*reply);
  if (reply->ok()) {
    if (hints.socket_buffer != 0)
      transport_->set_buffer_sizes(hints.socket_buffer, hints.socket_buffer);
    if (hints.receive_buffer != 0 || hints.repair_window != 0)
      transport_->configure(0, hints.receive_buffer, hints.repair_window);
  }
  if (!listening_.load()) {
    stop_establisher();
    transport_->listen(*this);
    listening_.store(true);
    if (VConfig::params::database_establish_test.get() != 0) start_establisher();
    handler_.set_session_restarted(false);
  }

  if (database_.locked_transaction_number() == head.transaction_number && !force_dump_.load()) {
    client_note(service_name(), "Skipping dump since correct transaction number");
    return true;
  }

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
    force_dump_.store(false);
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
  // Only now: a dump that broke off, or one not fetched after it, leaves the flag set.
  force_dump_.store(false);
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
  // Part of the tables may hold the new rows under the dump's transaction number: the
  // replica takes a number no server gave, as a fresh one has, so that neither the next
  // attempt nor the stream takes it for one in step.
  if (!loaded) database_.set_transaction_number(VAuth::random_u32());
  client_note(service_name(), "Writing dump establishing");
  writer.notify_reloaded(true);
  if (loaded) {
    dumps_loaded_.fetch_add(1);
    return true;
  }
  client_note(service_name(), "Failed to read dump");
  force_dump_.store(true);
  // A dump that cannot be read may be one sealed with keys this client no longer has
  // (the service restarted since it authenticated): the next attempt authenticates anew.
  auth_level_.store(0);
  return false;
}

void Client::on_data(const uint8_t* data, uint32_t size) {
  if (closing_.load()) return;
  handler_.on_data(data, size);
}

bool Client::on_failure() {
  if (closing_.load()) return true;
  client_note(service_name(), "on_failure");
  stream_failures_.fetch_add(1);
  request_resync(false, false);
  return true;
}

void Client::on_new_session(const std::string& session_name) {
  if (closing_.load()) return;
  const bool first = first_session_pending_.exchange(false);
  if (!first) {
    // The receiver announces again at every packet of the new session until a sync
    // places it, each time under the text of the session it is still in: the sync already
    // asked for serves those too. The first announcement asks for no sync: it may name
    // the session the first sync placed (a packet came before the callback was added),
    // and the next announcement, of a new session, then comes under that same text.
    VThread::ScopedLock hold(resync_mutex_);
    if (session_name == last_notice_ && !placed_since_notice_) return;
    last_notice_ = session_name;
    placed_since_notice_ = false;
  }
  client_note(service_name(), "New session ", session_name, " @ ", static_cast<const void*>(this));
  if (first) {
    // The first announcement only tells that the stream has begun.
  } else {
    // The finder is invalidated and the level dropped by the sync's next attempt, on its
    // own thread: the finder and the authentication serve one thread at a time.
    client_note(service_name(), "New session invalidating finder");
    client_note(service_name(), "New session calling sync");
    request_resync(true, false);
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
