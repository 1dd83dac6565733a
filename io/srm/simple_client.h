// SimpleClient: the base of every SRM receiver.
//
// A worker pool (VThread::Executable) with one socket bound to a multicast group's
// port and joined to the group. Its worker receives datagrams, checks and parses the
// SRM header (io/srm/srm_packet.h) and calls one of the four packet handlers of the
// subclass; it calls on_tick() once per tick interval (simple_srm_tick_interval, 0.2 s
// by default), before waiting for the next datagram, and waits for a datagram only until
// the next tick is due: a tick is not put off by the datagrams that keep arriving.
//
// A datagram reaches a handler only when its version is 2, its group (address and
// port) is the joined group or the alternate group, and its platform tag equals this
// process's (all 16 bytes). Unless it came from the relay port (multicast_proxy_port,
// when not 0), the address part of its `source` is replaced by the sender's address,
// so that a receiver can tell its own NAKs from others'.
//
// The subclass starts the worker (start_threads(1)) once its own state is ready, and
// calls stop() first thing in its destructor.
//
// Thread safety: the handlers and on_tick() run on the worker with mutex() held, one at
// a time, and own the client's protocol state. Changes accepted from other threads,
// rejoin() among them, go through post(): the worker applies them before its next tick
// or datagram, so a caller never waits for a running handler (whose callback may be
// waiting for a lock that the caller holds).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "vornhalt/io/finder/id.h"
#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/srm/srm_packet.h"
#include "vornhalt/io/srm/srm_transport.h"
#include "vornhalt/port/thread_annotations.h"
#include "vornhalt/thread/executable.h"
#include "vornhalt/thread/thread.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"

namespace VIO {

class SimpleClient : public VThread::Executable {
 public:
  // Makes the socket, binds the group's port and joins the group. A failed bind or join
  // is reported on "warning" and leaves a socket that receives nothing; the first
  // receive on a socket that was never bound ends the process on "fatal".
  explicit SimpleClient(const InetAddress& group, SRMTransport transport = {});
  ~SimpleClient() override;

  // Moves to another group: a new socket on its port, joined to it. The alternate group
  // stays. False (with a "warning") when the bind or the join fails. The new socket is
  // opened on the calling thread, so the result is known at once, and taken into use
  // (with the stored buffer sizes) through post(); until then the old one receives.
  bool rejoin(const InetAddress& group);
  // Stores both sizes; applies them to the socket when either is not 0 (0 = the
  // system's default). Both this and set_alternate_group() go through post().
  void set_buffer_sizes(int32_t send, int32_t receive);
  void set_alternate_group(const InetAddress& address);

  // Test entry points for a client built without a worker: one datagram as the worker
  // would receive it, and one tick. They take mutex() and run on the calling thread.
  void TEST_receive(std::span<const uint8_t> datagram, const InetAddress& sender);
  void TEST_tick();

 protected:
  void execute() override REQUIRES(mutex());
  void wake() override {}

  virtual void on_data(const SRMPacketHeader& header, std::span<const uint8_t> payload) = 0;
  virtual void on_pulse(const SRMPacketHeader& header, std::span<const uint8_t> payload) = 0;
  virtual void on_nak(const SRMPacketHeader& header, std::span<const uint8_t> payload,
                      const InetAddress& sender) = 0;
  virtual void on_nav(const SRMPacketHeader& header) = 0;
  virtual void on_tick() {}
  // Called after each handler and each on_tick(), on the same thread, with mutex() held.
  virtual void after_handler() {}

  // Whether the calling thread is the one running the handlers (a handler, or a
  // callback called from one).
  bool in_handler() const {
    return handler_thread_.load(std::memory_order_relaxed) == &VThread::Thread::current();
  }
  // Runs f on the handlers' state: at once inside a handler, or under mutex() when no
  // worker runs; otherwise the worker runs it before its next tick or datagram. Posted
  // changes run in the order they were posted. A caller on another thread therefore
  // never waits for the worker, so it may post while it holds locks that the handlers'
  // callbacks take.
  void post(std::function<void()> f);

  // Starts the worker unless the transport asked for none. Called by the subclass once
  // its state is ready.
  void start_worker();

  SRMNakSender& manager() { return *manager_; }

  // The fields below belong to the handlers (see the thread-safety note above).
  InetAddress group_;            // the group joined
  InetAddress alternate_group_;  // a second group whose packets are accepted
  InetAddress own_address_;      // this machine, with the group's port
  Id session_;                   // null until known
  uint32_t next_seq_ = 0;        // 0 = not yet determined
  uint16_t port_ = 0;            // the group's port, host order
  SRMPlatformTag platform_tag_{};
  VThread::Time last_tick_ = 0;
  int32_t send_buffer_size_ = 0;
  int32_t receive_buffer_size_ = 0;
  int32_t proxy_port_ = 0;  // multicast_proxy_port

 private:
  class HandlerScope;

  // A new socket bound to `port` and joined to `group`; `ok` false (with a warning) when
  // the bind or the join fails. Uses nothing of the handlers' state.
  std::shared_ptr<SRMGroupSocket> open_socket(const InetAddress& group, uint16_t port, bool& ok);
  // on_tick(), then after_handler().
  void run_tick() REQUIRES(mutex());
  // Parses one datagram and calls its handler.
  void dispatch(const VType::MemoryBuffer& datagram, const InetAddress& sender) REQUIRES(mutex());

  // Runs what post() left for the worker.
  void run_posted() REQUIRES(mutex()) EXCLUDES(posted_lock_);

  SRMNakSender* manager_;
  bool want_worker_;
  const VThread::Time tick_;
  std::atomic<bool> worker_running_{false};
  VThread::Mutex posted_lock_;
  std::vector<std::function<void()>> posted_ GUARDED_BY(posted_lock_);
  std::atomic<bool> has_posted_{false};
  std::function<std::unique_ptr<SRMGroupSocket>()> make_socket_;
  // Shared with a worker that is waiting on it unlocked, so that a rejoin from another
  // thread does not free the socket under a receive.
  std::shared_ptr<SRMGroupSocket> socket_;
  VType::DynamicMemoryBuffer buffer_{1024};
  std::atomic<const VThread::Thread*> handler_thread_{nullptr};
};

}  // namespace VIO
