// LargeSRMReceiver: whole messages from a reliable multicast stream.
//
// A sender splits a message that does not fit one packet into fragments, each the
// payload of one DATA packet:
//
//   32-bit total    the whole message's length in bytes (never 0)
//   32-bit offset   where the fragment starts in the message
//   the fragment's bytes
//
// The receiver (an SRMReceiver of its own, with this object as its callback) delivers
// the packets in order, so a message's fragments arrive one after another, from offset
// 0 up. Each complete message reaches the own callbacks once, as one buffer. A message
// is dropped, never delivered in part, when its start was missed, when the stream fails
// or a new session starts in the middle of it, or when a fragment does not continue it
// (an offset other than the bytes received so far, a total that changed, bytes that
// pass the total, or a fragment delivered under another session than the message's
// first); every dropped message is counted (dropped_messages()) and reported
// on "srm". Memory grows only with the bytes actually received.
//
// Thread safety: the own callbacks are called on the receiver's worker, under `lock`;
// add_callback() and remove_callback() take the same lock, so they wait for a delivery
// in progress and the callback may be destroyed after remove_callback() returns. The
// other operations may be called from any thread (see io/srm/srm_receiver.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/srm/srm_callback.h"
#include "vornhalt/io/srm/srm_receiver.h"
#include "vornhalt/io/srm/srm_transport.h"
#include "vornhalt/port/thread_annotations.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/source.h"

namespace VIO {

class LargeSRMReceiver final : public SRMCallback {
 public:
  explicit LargeSRMReceiver(const InetAddress& group);
  LargeSRMReceiver(const InetAddress& group, SRMTransport transport, SRMReceiverSettings settings);
  // Leaves the receiver (waiting for a call in progress), then destroys it.
  ~LargeSRMReceiver() override;

  // Adds a callback and calls its on_new_session() at once with the current session.
  void add_callback(SRMCallback* callback);
  void remove_callback(SRMCallback* callback);

  void set_hold(bool hold) { receiver_.set_hold(hold); }
  void set_position(VType::Source& source) { receiver_.set_position(source); }
  void configure(int32_t send_buffer, int32_t receive_buffer, int32_t window) {
    receiver_.configure(send_buffer, receive_buffer, window);
  }
  // Drops a partial message, then moves the receiver to another group.
  bool rejoin(const InetAddress& group);
  void set_alternate_group(const InetAddress& address) { receiver_.set_alternate_group(address); }

  InetAddress group() const { return receiver_.group(); }
  std::string session_text() const { return receiver_.session_text(); }
  SRMReceiver& receiver() { return receiver_; }

  // Messages dropped because a fragment did not continue them, or because the stream
  // failed, restarted or rejoined in their middle.
  uint64_t dropped_messages() const { return dropped_.load(std::memory_order_relaxed); }

  // SRMCallback, called by the receiver's worker.
  void on_data(const InetAddress& group, const std::string& session,
               const VType::MemoryBuffer& data) override;
  void on_failure(const InetAddress& group, const std::string& session) override;
  void on_new_session(const InetAddress& group, const std::string& session) override;

 private:
  // Forgets the partial message, counting it as dropped.
  void drop_partial(const char* why) REQUIRES(partial_lock_);
  template <class Call>
  void to_callbacks(Call&& call);

  SRMReceiver receiver_;
  VThread::Mutex lock_;  // over the own callbacks and their calls
  std::set<SRMCallback*> callbacks_ GUARDED_BY(lock_);
  VThread::Mutex partial_lock_;  // the partial message (worker and rejoin)
  std::unique_ptr<VType::DynamicMemoryBuffer> partial_ GUARDED_BY(partial_lock_);
  uint32_t partial_total_ GUARDED_BY(partial_lock_) = 0;
  std::string partial_session_ GUARDED_BY(partial_lock_);  // the session of its first fragment
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace VIO
