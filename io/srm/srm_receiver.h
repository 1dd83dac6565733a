// SRMReceiver: reliable, in-order reception of a multicast packet stream.
//
// A sender publishes numbered DATA packets of a session to a group (io/srm/srm_packet.h).
// The receiver hands each payload to its callbacks exactly once and in sequence order,
// keeps packets that come early in a queue (exact-size copies), asks for missing ones
// with NAKs sent to the group, skips its own NAK when another receiver has just asked
// for the same range, and reports failure when a gap cannot be repaired: a packet
// beyond the repair window, a NAV for a packet still needed, too many NAKs without
// progress (srm_max_nak_retries), or no DATA or PULSE for simple_srm_failure_delay.
// When the sender starts a new session the callbacks are told; they restart the stream
// with set_position().
//
// Once the receiver has a session, a DATA or PULSE of any other session is never
// delivered, queued or numbered against the current position: a session not seen
// before is announced to the callbacks and the packet is then dropped, unless the
// callbacks moved the receiver to that session while they were told; a packet of a
// session the receiver has left (a late or replayed packet of an earlier session) is
// dropped without a word. The queue and the NAK range belong to the current session
// and are reset when set_position() moves to another one.
//
// What the queue keeps is bounded by the receiver's own limits (srm_max_queue_packets,
// srm_max_queue_bytes) whatever a PULSE announces as the repair window; a packet beyond
// them is dropped and asked for again by a later NAK.
//
// When the hold is released, what the queue holds is delivered at once, in order: from
// another thread, when the worker takes the release up; from inside a callback, once
// the handler that called it returns. A position given by set_position() starts a fresh
// count of NAKs without progress.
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

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vornhalt/io/finder/id.h"
#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/srm/simple_client.h"
#include "vornhalt/io/srm/srm_callback.h"
#include "vornhalt/io/srm/srm_transport.h"
#include "vornhalt/port/thread_annotations.h"
#include "vornhalt/thread/condition.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/source.h"

namespace VIO {

// The receiver's tunables, read from the parameters by default.
struct SRMReceiverSettings {
  VThread::Time failure_delay = 0;                // simple_srm_failure_delay
  uint32_t max_nak_retries = 0;                   // srm_max_nak_retries
  bool disable_early_nak = false;                 // srm_disable_early_nak
  uint32_t max_queue_packets = 20000;             // srm_max_queue_packets
  uint64_t max_queue_bytes = 32u * 1024u * 1024;  // srm_max_queue_bytes

  static SRMReceiverSettings from_parameters();
};

// A snapshot of the protocol state, for tests and diagnostics.
// What a receiver counted since construction; readable from any thread.
struct SRMReceiverCounters {
  uint64_t naks_sent = 0;
  uint64_t naks_suppressed = 0;
  uint64_t dropped_queue_full = 0;
  uint64_t dropped_other_session = 0;
};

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
  uint64_t queued_bytes;           // payload bytes in the queue
  uint64_t naks_sent;              // since construction
  uint64_t naks_suppressed;        // own NAKs skipped for another receiver's
  uint64_t dropped_queue_full;     // packets dropped for the queue's limits
  uint64_t dropped_other_session;  // DATA and PULSE of other sessions dropped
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
  SRMReceiverCounters counters() const;

 private:
  void on_data(const SRMPacketHeader& h, std::span<const uint8_t> payload) override;
  void on_pulse(const SRMPacketHeader& h, std::span<const uint8_t> payload) override;
  void on_nak(const SRMPacketHeader& h, std::span<const uint8_t> payload,
              const InetAddress& sender) override;
  void on_nav(const SRMPacketHeader& h) override;
  void on_tick() override;

  // Whether a NAK seen on the group is this receiver's own, looped back.
  bool is_own_nak(const SRMPacketHeader& h, const InetAddress& sender);
  // The start of a DATA or PULSE: announces a session not seen before; false (the
  // packet counted and dropped) unless the packet is of the current session by then.
  bool take_up(const SRMPacketHeader& h);
  void new_session(const SRMPacketHeader& h);
  void save_packet(const SRMPacketHeader& h, std::span<const uint8_t> payload);
  void use_queued_packets();
  void early_nak_check();
  void send_nak();
  void fail();
  // Sets the session, next_seq and established together with their published copies.
  void publish();
  // Moves to another session: what was queued or asked for belonged to the one left.
  void enter_session(const Id& session, uint32_t seq);
  bool has_left(const Id& session) const;
  // Whether a packet of `session` is to be dropped: the receiver has a session and this
  // is another one.
  bool foreign(const Id& session) const { return !session_.null() && session != session_; }
  // Takes an entry out of the queue.
  std::vector<uint8_t> take_queued(std::map<uint32_t, std::vector<uint8_t>>::iterator it);
  void clear_queue();
  // Delivers what the queue holds once a release of the hold was taken up.
  void after_handler() override;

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
  uint64_t queued_bytes_ = 0;
  // Sessions left for another, latest last (a ring): their packets are dropped quietly.
  static constexpr size_t kLeftSessions = 8;
  std::array<Id, kLeftSessions> left_sessions_{};
  size_t left_next_ = 0;
  int delivering_ = 0;            // passes of calls running
  bool release_pending_ = false;  // the hold was released from inside a callback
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
  // Counted by the handlers, read by any thread (counters()).
  std::atomic<uint64_t> naks_sent_{0};
  std::atomic<uint64_t> naks_suppressed_{0};
  std::atomic<uint64_t> dropped_queue_full_{0};
  std::atomic<uint64_t> dropped_other_session_{0};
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
  SRMReceiverCounters counters() const { return impl_->counters(); }

  SRMReceiverImpl& impl() { return *impl_; }

 private:
  std::unique_ptr<SRMReceiverImpl> impl_;
};

}  // namespace VIO
