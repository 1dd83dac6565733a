// SRMReceiver: reliable, in-order reception of a multicast packet stream.
//
// A sender publishes numbered DATA packets of a session to a group (io/srm_packet.h).
// The receiver hands each payload to its callbacks exactly once and in sequence order,
// keeps packets that come early in a queue (exact-size copies), asks for missing ones
// with NAKs sent to the group, skips its own NAK when another receiver has just asked
// for the same range, and reports failure when a gap cannot be repaired: a packet
// beyond the repair window, a NAV for a packet still needed, too many NAKs without
// progress (srm_max_nak_retries), or no DATA or PULSE for simple_srm_failure_delay.
// When the sender starts a new session the callbacks are told; they restart the stream
// with set_position().
//
// Sequence numbers are unsigned 32-bit; the distance of a packet from next_seq is taken
// as a signed 32-bit difference, so the stream may wrap. next_seq 0 means "position not
// yet known": the next DATA or PULSE sets it.
//
// SRMReceiver is the handle; it owns one SRMReceiverImpl, a SimpleClient with one
// worker thread that runs from construction to destruction.
//
// Thread safety: the protocol state belongs to the worker. add_callback() and
// remove_callback() may be called from any thread; remove_callback() returns only when
// no call of that callback is running (except when a callback removes itself from
// inside its own call), so the callback may be destroyed afterwards. set_hold(),
// set_position(), rejoin() and configure() take effect at once when called from a
// callback, and before the next packet or tick when called from another thread, which
// never waits for a running callback. group() and session_text() may be called from any
// thread (after a rejoin from another thread, group() names the new group once the
// worker has taken it).
// Lock order: the worker's mutex, dispatch_lock, callbacks_lock, the published-state
// lock; the manager's send lock is taken alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vornhalt/io/id.h"
#include "vornhalt/io/inet_address.h"
#include "vornhalt/io/simple_client.h"
#include "vornhalt/io/srm_callback.h"
#include "vornhalt/io/srm_transport.h"
#include "vornhalt/port/thread_annotations.h"
#include "vornhalt/thread/condition.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/source.h"

namespace VIO {

// The receiver's tunables, read from the parameters by default.
struct SRMReceiverSettings {
  VThread::Time failure_delay = 0;  // simple_srm_failure_delay
  uint32_t max_nak_retries = 0;     // srm_max_nak_retries
  bool disable_early_nak = false;   // srm_disable_early_nak

  static SRMReceiverSettings from_parameters();
};

// A snapshot of the protocol state, for tests and diagnostics.
struct SRMReceiverState {
  uint32_t next_seq;
  uint32_t nak_from;
  uint32_t nak_to;
  uint32_t nak_count;
  int32_t repair_window;
  uint32_t early_nak_threshold;
  uint32_t queued;
  bool suppress_nak;
  bool early_nak_sent;
  bool established;
  bool preset;
  bool hold;
  uint64_t naks_sent;        // since construction
  uint64_t naks_suppressed;  // own NAKs skipped for another receiver's
  uint64_t queued_bytes;     // payload bytes in the queue
};

class SRMReceiverImpl final : public SimpleClient {
 public:
  // Most packets a held receiver queues.
  static constexpr uint32_t kHoldQueueLimit = 20000;
  static constexpr int32_t kDefaultRepairWindow = 1000;

  SRMReceiverImpl(const InetAddress& group, SRMTransport transport, SRMReceiverSettings settings);
  ~SRMReceiverImpl() override;

  void add_callback(SRMCallback* callback) EXCLUDES(dispatch_lock_, callbacks_lock_);
  void remove_callback(SRMCallback* callback) EXCLUDES(callbacks_lock_);
  void set_hold(bool hold);
  // Reads the position to continue from: a 32-bit sequence number and the session's Id,
  // when the source holds more than 25 bytes; otherwise only marks the receiver preset,
  // so that it takes the first session it sees without telling its callbacks.
  void set_position(VType::Source& source);
  bool rejoin(const InetAddress& group);
  void configure(int32_t send_buffer, int32_t receive_buffer, int32_t window);

  InetAddress group() const;
  std::string session_text() const;

  // REQUIRES: no worker running, or called from a callback.
  SRMReceiverState TEST_state() const;

 private:
  void on_data(const SRMPacketHeader& h, std::span<const uint8_t> payload) override;
  void on_pulse(const SRMPacketHeader& h, std::span<const uint8_t> payload) override;
  void on_nak(const SRMPacketHeader& h, std::span<const uint8_t> payload,
              const InetAddress& sender) override;
  void on_nav(const SRMPacketHeader& h) override;
  void on_tick() override;

  // Whether a NAK seen on the group is this receiver's own, looped back.
  bool is_own_nak(const SRMPacketHeader& h, const InetAddress& sender);
  void new_session(const SRMPacketHeader& h);
  void save_packet(const SRMPacketHeader& h, std::span<const uint8_t> payload);
  void use_queued_packets();
  void early_nak_check();
  void send_nak();
  void fail();
  // Sets the session, next_seq and established together with their published copies.
  void publish();

  // One pass over the callbacks.
  template <class Call>
  void deliver(Call&& call) EXCLUDES(dispatch_lock_, callbacks_lock_);
  void deliver_data(std::span<const uint8_t> payload);

  const SRMReceiverSettings settings_;

  VThread::Mutex dispatch_lock_;  // held for a whole pass of calls
  VThread::Mutex callbacks_lock_;
  VThread::Condition callbacks_changed_{callbacks_lock_};  // `current_` moved
  std::set<SRMCallback*> callbacks_ GUARDED_BY(callbacks_lock_);
  SRMCallback* current_ GUARDED_BY(callbacks_lock_) = nullptr;  // being called

  // What other threads may read, copied by the worker under published_lock_.
  mutable VThread::Mutex published_lock_;
  InetAddress published_group_ GUARDED_BY(published_lock_);
  Id published_session_ GUARDED_BY(published_lock_);
  bool published_established_ GUARDED_BY(published_lock_) = false;

  // The protocol state, owned by the handlers.
  std::vector<InetAddress> proxies_;
  std::map<uint32_t, std::vector<uint8_t>> packet_queue_;
  uint32_t early_nak_threshold_ = 5;
  bool early_nak_sent_ = false;
  bool established_ = false;
  VThread::Time last_heard_ = 0;
  int32_t repair_window_ = kDefaultRepairWindow;
  uint32_t nak_from_ = 0;
  uint32_t nak_to_ = 0;  // 0: nothing known missing
  bool suppress_nak_ = false;
  uint32_t nak_count_ = 0;
  bool preset_ = false;
  bool hold_ = false;
  uint64_t naks_sent_ = 0;
  uint64_t naks_suppressed_ = 0;
};

class SRMReceiver {
 public:
  // Joins the group and starts the worker, with the parameters' settings.
  explicit SRMReceiver(const InetAddress& group);
  SRMReceiver(const InetAddress& group, SRMTransport transport, SRMReceiverSettings settings);
  // Stops the worker, then frees the queue, the callbacks and the locks.
  virtual ~SRMReceiver();
  SRMReceiver(const SRMReceiver&) = delete;
  SRMReceiver& operator=(const SRMReceiver&) = delete;

  void add_callback(SRMCallback* callback) { impl_->add_callback(callback); }
  void remove_callback(SRMCallback* callback) { impl_->remove_callback(callback); }
  void set_hold(bool hold) { impl_->set_hold(hold); }
  void set_position(VType::Source& source) { impl_->set_position(source); }
  bool rejoin(const InetAddress& group) { return impl_->rejoin(group); }
  void configure(int32_t send_buffer, int32_t receive_buffer, int32_t window) {
    impl_->configure(send_buffer, receive_buffer, window);
  }
  void set_alternate_group(const InetAddress& address) { impl_->set_alternate_group(address); }
  InetAddress group() const { return impl_->group(); }
  std::string session_text() const { return impl_->session_text(); }

  SRMReceiverImpl& impl() { return *impl_; }

 private:
  std::unique_ptr<SRMReceiverImpl> impl_;
};

}  // namespace VIO
