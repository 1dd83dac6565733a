/*
 * Sends health events describing a replica's state from a background worker. changed marks a
 * report as due and starts the worker on first use; serve then sends one for each wake with a
 * change pending and, given a positive interval, periodically. mutex_ guards the flags and the
 * worker pointer, and stop ends the loop and joins the worker.
 */
#include "vornhalt/tes/replica_report.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "vornhalt/io/health/health_event.h"
#include "vornhalt/port/process.h"
#include "vornhalt/thread/thread.h"
#include "vornhalt/thread/time.h"

namespace VTES {
namespace {

// Limits a 64-bit counter to the largest 32-bit value, so 4294967296 is sent as 4294967295 instead
// of wrapping to 0.
uint32_t capped(uint64_t n) {
  return static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

std::string_view replica_state_text(ReplicaState state) {
  switch (state) {
    case ReplicaState::kInStep:
      return "in_step";
    case ReplicaState::kFailed:
      return "failed";
    case ReplicaState::kSyncing:
      break;
  }
  return "syncing";
}

std::string checksum_text(uint64_t checksum) {
  // Sixteen digits and the terminating zero; 255 becomes "00000000000000ff".
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(checksum));
  return text;
}

void send_replica_report(const ReplicaReport& r) {
  VIO::HealthEvent event;
  if (!event.enabled()) return;
  event.add_text("host", VIO::health_host_text())
      .add_text("report", "replica")
      .add_time(VThread::now())
      .add_count("pid", port::process_id())
      .add_text("database", r.database)
      .add_text("session", r.receiver.session)
      .add_text("state", replica_state_text(r.state))
      .add_text("transaction", std::to_string(r.transaction))
      .add_text("checksum", checksum_text(r.checksum))
      .add_text("rows", std::to_string(r.rows))
      .add_count("naks_sent", capped(r.receiver.naks_sent))
      .add_count("naks_suppressed", capped(r.receiver.naks_suppressed))
      .add_count("dropped_queue_full", capped(r.receiver.dropped_queue_full))
      .add_count("dropped_messages", capped(r.receiver.dropped_messages))
      .add_count("stream_failures", capped(r.stream_failures))
      .add_count("resyncs", capped(r.resyncs))
      .add_count("dumps_loaded", capped(r.dumps_loaded))
      .send();
}

class ReplicaReporter::Worker : public VThread::JoinableThread {
 public:
  explicit Worker(ReplicaReporter& reporter) : reporter_(reporter) {}

 protected:
  void* run(void*) override {
    reporter_.serve();
    return nullptr;
  }

 private:
  ReplicaReporter& reporter_;
};

ReplicaReporter::ReplicaReporter(Snapshot snapshot, VThread::Time interval)
    : snapshot_(std::move(snapshot)), interval_(interval) {}

ReplicaReporter::~ReplicaReporter() { stop(); }

void ReplicaReporter::changed() {
  VThread::ScopedLock hold(mutex_);
  if (stopping_) return;
  // A flag, not a count: several changes before the worker wakes give one report.
  due_ = true;
  if (worker_ == nullptr) {
    worker_ = new Worker(*this);
    if (!worker_->start()) {
      worker_->join();  // never ran; deletes it
      worker_ = nullptr;
      return;
    }
  }
  wake_.signal(mutex_);
}

void ReplicaReporter::stop() {
  Worker* worker = nullptr;
  {
    VThread::ScopedLock hold(mutex_);
    stopping_ = true;
    worker = worker_;
    // Taken under the lock so that a second stop, such as the destructor's, finds null and does
    // not join again.
    worker_ = nullptr;
    wake_.signal(mutex_);
  }
  // Joined with the mutex released, because serve must retake it to see stopping_ and leave.
  if (worker != nullptr) worker->join();
}

void ReplicaReporter::serve() {
  VThread::Time next = interval_ > 0 ? VThread::now() + interval_ : 0;
  mutex_.lock();
  while (!stopping_) {
    if (due_ || (next != 0 && VThread::now() >= next)) {
      // Cleared before unlocking, so a change that arrives while the report is being sent sets it
      // again and gets its own report. The snapshot and the send run unlocked, so changed does not
      // wait for them.
      due_ = false;
      mutex_.unlock();
      send_replica_report(snapshot_());
      mutex_.lock();
      // Counted from the end of the last report, whatever caused it: with a 60 second interval, a
      // change reported at 50 seconds moves the next periodic report to about 110.
      if (interval_ > 0) next = VThread::now() + interval_;
    } else if (next != 0) {
      wake_.wait_until(mutex_, next);
    } else {
      wake_.wait(mutex_);
    }
  }
  mutex_.unlock();
}

}  // namespace VTES
