// Client: keeps a database replica in step with its database service.
//
// The client authenticates to the service, asks for the service's multicast group,
// its transaction number and schema version, fetches a dump unless the replica is
// already at the server's transaction number, and from then on follows the server's
// transactions on the group (stream_handler.h). It also carries requests of its own
// (updates) through the same authenticated invocation.
//
// The transport beneath it (authentication, the request client, the finder, the
// reliable-multicast receiver) is reached through ClientTransport, which also routes
// the receiver's callbacks back to on_data, on_failure and on_new_session.
//
// Failure handling: authentication and synchronisation retry for ever unless a
// failure handler is given, in which case authentication and the first
// synchronisation give up and call it. A request without a reply authenticates again
// and is resent. A dump that breaks off leaves the replica out of step, under a number
// no server gave, until a dump is loaded whole; the next attempt authenticates anew, as
// the dump may have been sealed with keys the service no longer has.
//
// Resynchronisation: a failure of the stream, a new session after the first and a
// transaction out of order each ask for a sync (request_resync). The callback holds the
// receiver, so that what arrives meanwhile waits in its queue, and returns at once; the
// sync runs on the client's resync thread, started at the first request. At most one sync
// starts per resync interval (database_resync_interval): a request that comes sooner is
// served when the interval ends, and requests that come meanwhile are served together,
// none lost. A new session also makes the next sync attempt find the service again and
// authenticate anew, even when it comes while a sync is already retrying. The receiver
// stays held until an attempt succeeds with no request come meanwhile: the replica is
// then in step (in_step).
//
// Reports: the replica's state (syncing, in step, failed after a failure handler was
// called), its number, content checksum and counters go out as a health event on every
// change and every database_report_interval (tes/replica_report.h), from a thread of the
// client's own that takes a read guard of the database.
//
// Thread safety: invoke may run on several threads at once; the transport serialises the
// invocations themselves. One sync runs at a time: a second waits for the first. sync
// must not be called by a thread holding the database's lock while the client follows
// a stream (the first sync, before the receiver exists, may). The callbacks run on the
// receiver's thread. Destruction must not overlap any call but the receiver's callbacks,
// which it stops first, with the resync thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vornhalt/auth/cipher.h"
#include "vornhalt/port/thread_annotations.h"
#include "vornhalt/tes/client_messages.h"
#include "vornhalt/tes/database.h"
#include "vornhalt/tes/replica_report.h"
#include "vornhalt/tes/stream_handler.h"
#include "vornhalt/thread/condition.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/source.h"

namespace VTES {

class Client;

// What the client needs of the layers beneath it.
class ClientTransport {
 public:
  virtual ~ClientTransport();

  // Authenticates to at least `level`; on success `reached` is the level granted.
  virtual bool authenticate(int32_t level, int32_t& reached) = 0;
  // The authenticated invocation of `operation`; the reply decrypted with the key the
  // cipher kind names, or null when none came.
  virtual std::unique_ptr<VType::Source> invoke(VType::MemoryBuffer& payload, bool oneway,
                                                int32_t cipher, int32_t operation) = 0;
  // The read key of the current authentication (empty before one).
  virtual VAuth::Decrypter read_key() = 0;
  // How the warning names this client.
  virtual std::string client_description() = 0;
  // When the service's name is a literal address and it resolves: that address.
  virtual bool literal_address(WireAddress& found) = 0;
  // Forgets the service's address, so the next request finds it again.
  virtual void invalidate_finder() = 0;
  // The request client's socket buffers.
  virtual void set_buffer_sizes(int32_t send, int32_t receive) = 0;

  // The receiver on the service's group. join makes it on `group` (or moves the
  // existing one there) and records `announced` as the address the server gave. A new
  // receiver calls nobody until listen adds the callback that routes to `client`, so
  // that the client can hold it and give it its position first (adding the callback
  // calls on_new_session at once, with the receiver's session text, zeros when it knows
  // none).
  virtual void join(const WireAddress& group, const WireAddress& announced) = 0;
  virtual void listen(Client& client) = 0;
  virtual void set_hold(bool hold) = 0;
  // Reads a start position from the source (nothing when 25 bytes or fewer are left).
  virtual void set_position(VType::Source& source) = 0;
  virtual void configure(int32_t send_buffer, int32_t receive_buffer, int32_t repair_window) = 0;
  // Stops the receiver's callbacks and destroys the receiver.
  virtual void close_receiver() = 0;
  // The receiver's session and counters (nothing known without a receiver).
  virtual ReceiverReport receiver_report() { return {}; }
};

// Makes the transport of a client of the named service: the network's
// (network_transport.h) unless a factory is installed (tests).
using TransportFactory = std::unique_ptr<ClientTransport> (*)(const std::string& service_name);
void set_transport_factory(TransportFactory factory);
std::unique_ptr<ClientTransport> make_transport(const std::string& service_name);

class Client {
 public:
  using Handler = std::function<void(const std::string& service_name)>;

  // failure_handler: when set, authentication and the first synchronisation give up
  // and call it. retry_notifier: called after each failed authentication when there is
  // no failure handler.
  Client(Database& database, std::string service_name, std::unique_ptr<ClientTransport> transport,
         Handler failure_handler = {}, Handler retry_notifier = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ensure_authenticated(int32_t level);
  // Until a reply arrives (or the client closes): authenticates to the operation's level
  // (2 for updates, 1 otherwise) and sends. Null when closing or when authentication
  // gave up.
  std::unique_ptr<VType::Source> invoke(VType::MemoryBuffer& payload, bool oneway, int32_t cipher,
                                        int32_t operation);
  // Synchronises, retrying every second; false only when closing, or when the first
  // synchronisation fails with a failure handler set.
  bool sync();
  // One attempt; it takes in the requests come so far. The receiver stays held after an
  // attempt that fails.
  bool sync_attempt();

  // The receiver's callbacks.
  void on_data(const uint8_t* data, uint32_t size);
  bool on_failure();
  void on_new_session(const std::string& session_name);

  // Asks for a sync (see above); new_session: find the service and authenticate anew
  // first; force_dump: the replica's number cannot be trusted.
  void request_resync(bool new_session, bool force_dump);
  // Whether the last sync attempt succeeded with no request for a sync since.
  bool in_step() const;
  // The replica's state as its health reports give it (replica_report.h); takes a read
  // guard of the database.
  ReplicaReport report() const;
  // The least time between the starts of two syncs.
  void set_resync_interval(VThread::Time interval);
  // Off: no resync thread; the owner serves requests with run_due_resync (a simulation
  // that drives time itself). Set before the first request.
  void set_resync_thread(bool on);
  // Sends no state reports from now on, and starts no thread for them (a simulation
  // that runs the client on one thread).
  void stop_reports() { reporter_.stop(); }
  // Runs the requested sync on this thread when one is due and none runs; true when it
  // ran one.
  bool run_due_resync();
  // When the requested sync is due; 0 when none is requested.
  VThread::Time resync_due() const;
  // Waits until no sync is requested or running; false when `timeout` passed first.
  bool wait_until_settled(VThread::Time timeout);

  void set_force_dump(bool on) { force_dump_.store(on); }
  // Makes every operation return at once from now on, as destruction does first (a
  // thread that retries for ever can then be ended).
  void close() { closing_.store(true); }
  const std::string& service_name() const { return handler_.service_name(); }
  Database& database() const { return database_; }
  ClientTransport& transport() const { return *transport_; }
  int32_t auth_level() const { return auth_level_.load(); }
  // The pause between synchronisation attempts (one second; tests shorten it).
  void set_retry_pause(VThread::Time pause) { retry_pause_ = pause; }

 private:
  class Establisher;
  struct EstablisherState;
  class ResyncThread;

  bool attempt();
  bool load_dump(VType::Source& reply);
  // Takes the requests come so far into the attempt that starts; their count.
  uint64_t begin_attempt();
  // The attempt begun when `requests` had come is over: with success and no request
  // since, the replica is in step and the receiver is released.
  void end_attempt(bool ok, uint64_t requests);
  void serve_resyncs();
  void stop_resync_thread();
  void start_establisher();
  void stop_establisher();

  Database& database_;
  std::unique_ptr<ClientTransport> transport_;
  Handler failure_handler_;
  Handler retry_notifier_;
  StreamHandler handler_;
  std::atomic<bool> first_session_pending_{true};
  std::atomic<bool> closing_{false};
  std::atomic<int32_t> auth_level_{0};
  std::atomic<bool> force_dump_{false};
  std::atomic<bool> listening_{false};  // a receiver routes its callbacks here
  std::shared_ptr<EstablisherState> establisher_;
  VThread::Time retry_pause_;

  mutable VThread::Mutex resync_mutex_;
  VThread::Condition resync_wake_{
      resync_mutex_};  // the resync thread: a request, a sync ended, stop
  VThread::Condition resync_settled_{resync_mutex_};  // a sync ended
  bool resync_pending_ GUARDED_BY(resync_mutex_) = false;
  bool resync_new_session_ GUARDED_BY(resync_mutex_) = false;
  uint64_t resync_requests_ GUARDED_BY(resync_mutex_) = 0;
  bool syncing_ GUARDED_BY(resync_mutex_) = false;
  bool in_step_ GUARDED_BY(resync_mutex_) = false;
  std::string last_notice_ GUARDED_BY(resync_mutex_);           // the session last announced
  bool placed_since_notice_ GUARDED_BY(resync_mutex_) = false;  // by a sync attempt
  VThread::Time last_sync_start_ GUARDED_BY(resync_mutex_) = 0;
  VThread::Time resync_interval_ GUARDED_BY(resync_mutex_);
  bool use_resync_thread_ GUARDED_BY(resync_mutex_) = true;
  bool resync_stopping_ GUARDED_BY(resync_mutex_) = false;
  ResyncThread* resync_thread_ GUARDED_BY(resync_mutex_) = nullptr;

  // What the reports count, and whether a failure handler was called since the replica
  // was last in step.
  std::atomic<bool> failed_{false};
  std::atomic<uint64_t> stream_failures_{0};
  std::atomic<uint64_t> syncs_{0};
  std::atomic<uint64_t> dumps_loaded_{0};
  ReplicaReporter reporter_;  // stopped first by the destructor
};

}  // namespace VTES
