// Replica reports: a database replica's state, sent as a health event.
//
// A client reports when its state changes (syncing, in step, failed) and every
// database_report_interval seconds (0: only on a change), so that a collector on the
// network sees every replica's transaction number and content checksum.
//
// Event fields, in this order:
//   text "host", text "report" = "replica", time (when sent), count "pid", text "database" (the
//   service's name), text "session" (the stream's session, empty before one), text "state"
//   ("syncing", "in_step" or "failed"), text "transaction" (decimal), text "checksum"
//   (16 hex digits), text "rows" (decimal), then the counts "naks_sent",
//   "naks_suppressed", "dropped_queue_full", "dropped_messages", "stream_failures",
//   "resyncs", "dumps_loaded" (each since the client started, capped at 2^32-1).
//
// Thread safety: send_replica_report from any thread; a ReplicaReporter's changed() from
// any thread, its snapshot runs on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "vornhalt/port/thread_annotations.h"
#include "vornhalt/thread/condition.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/time.h"

namespace VTES {

enum class ReplicaState : uint8_t { kSyncing, kInStep, kFailed };

// "syncing", "in_step", "failed".
std::string_view replica_state_text(ReplicaState state);

// What the receiver beneath a client knows of the stream.
struct ReceiverReport {
  std::string session;
  uint64_t naks_sent = 0;
  uint64_t naks_suppressed = 0;
  uint64_t dropped_queue_full = 0;
  uint64_t dropped_messages = 0;  // messages lost in their middle
};

struct ReplicaReport {
  std::string database;
  ReplicaState state = ReplicaState::kSyncing;
  uint64_t transaction = 0;
  uint64_t checksum = 0;
  uint64_t rows = 0;
  ReceiverReport receiver;
  uint64_t stream_failures = 0;
  uint64_t resyncs = 0;
  uint64_t dumps_loaded = 0;
};

void send_replica_report(const ReplicaReport& report);

// A content checksum as the reports carry it: 16 lower-case hexadecimal digits.
std::string checksum_text(uint64_t checksum);

// Sends the snapshot's report on its own thread: at once after changed(), and every
// interval (0: never periodically). The thread starts at the first changed().
class ReplicaReporter {
 public:
  using Snapshot = std::function<ReplicaReport()>;
  ReplicaReporter(Snapshot snapshot, VThread::Time interval);
  // Stops the thread; a report being taken is finished first.
  ~ReplicaReporter();
  ReplicaReporter(const ReplicaReporter&) = delete;
  ReplicaReporter& operator=(const ReplicaReporter&) = delete;

  void changed();
  // Stops the thread for good (what the destructor does first).
  void stop();

 private:
  class Worker;
  void serve();

  const Snapshot snapshot_;
  const VThread::Time interval_;
  VThread::Mutex mutex_;
  VThread::Condition wake_{mutex_};
  bool due_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  Worker* worker_ GUARDED_BY(mutex_) = nullptr;
};

}  // namespace VTES
