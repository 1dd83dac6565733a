// A seeded simulation of the whole replica pipeline: the real reliable-multicast
// receiver (VIO::LargeSRMReceiver, driven packet by packet through its test transport)
// and the real database client (VTES::Client, through its transport interface) follow
// the peer's database service (VPeer::DbService, which commits, publishes, answers
// group and dump requests and restarts) over a simulated network and a simulated clock.
// No socket and no thread is used; everything that varies comes from one seed, so one
// seed replays a run exactly, step by step.
//
// The network loses, duplicates, reorders and delays datagrams and requests; fault
// classes (below) add the harder cases one at a time. The client's resyncs run on no
// thread of their own: the simulation runs each at the simulated time it is due, while
// the receiver goes on taking datagrams and ticks. After every step a checker looks at
// the replica:
//   safety    whenever the client counts itself in step (Client::in_step) at its
//             transaction number N, no sync is requested and the content checksum it
//             keeps is the service's at N; at the end, both sides' kept checksums are
//             those of their rows;
//   liveness  once the faults stop, it is in step with the service's latest number
//             within a bounded simulated time, and no call of it runs longer than that;
//   cost      syncs start at most one a resync interval (database_resync_interval)
//             during and after a flood of hostile datagrams, and the receiver's queue
//             stays within its limits (srm_max_queue_packets, srm_max_queue_bytes).
//
// Thread safety: one run at a time per process (the run installs the process clock
// and the random source).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VSim {

// Fault classes, each on or off.
enum FaultClass : uint32_t {
  // Loss, duplication, reordering and delay of datagrams; lost requests.
  kNetworkFaults = 1u << 0,
  // Session restarts (with an establish message) and service restarts (new rows, a new
  // transaction number, new keys), far apart, never while a client call runs.
  kRestarts = 1u << 1,
  // Partitions: for a while nothing passes in either direction.
  kPartitions = 1u << 2,
  // DATA packets of a session arrive after the next session has begun (delayed or
  // late repairs); without it the network drops what an old session still has in
  // flight. Brings session and service restarts as kRestarts does.
  kLateOldSession = 1u << 3,
  // The service goes quiet right after transactions that arrived during a sync (in
  // every run, half the services go quiet once the faults stop).
  kQuietAfterSync = 1u << 4,
  // Two service restarts a few milliseconds apart, also while a client call runs.
  kCloseRestarts = 1u << 5,
  // A dump reply that breaks off, then a dump request that gets no reply.
  kBrokenDumps = 1u << 6,
  // Floods of hostile datagrams: foreign sessions, huge sequence numbers, NAVs, a forged
  // PULSE window followed by forged DATA just ahead of the stream.
  kHostileFloods = 1u << 7,
};

inline constexpr uint32_t kAllClasses = (1u << 8) - 1;
// The classes the current code survives: all of them.
inline constexpr uint32_t kPassingClasses = kAllClasses;

struct ClassName {
  uint32_t bit;
  const char* name;
};
// "network", "restarts", "partitions", "late-old-session", "quiet-after-sync",
// "close-restarts", "broken-dumps", "hostile-floods".
const std::vector<ClassName>& class_names();
// A comma-separated list of names, or "all", or "passing"; false for an unknown name.
bool parse_classes(const std::string& text, uint32_t& classes);
// What --classes=each runs in turn, seed by seed: each class alone, then all together
// (a class alone finds what the others' faults would heal).
std::vector<uint32_t> each_class();
std::string classes_text(uint32_t classes);

struct Options {
  uint32_t classes = kPassingClasses;
  double fault_seconds = 20;     // simulated time with faults (at least 5)
  double liveness_seconds = 60;  // after the faults stop: in step by then
  bool trace = false;            // keep a line per step (printed on failure)
};

struct Result {
  bool ok = true;
  uint64_t seed = 0;
  uint64_t step = 0;         // the step after which the check failed (or the last one)
  double seconds = 0;        // simulated time at that step
  std::string failure;       // what the checker saw
  uint64_t fingerprint = 0;  // a hash of every step, equal for equal runs
  // What happened.
  uint64_t transactions = 0;  // committed by the service
  uint64_t syncs = 0;         // group requests the service answered
  uint64_t resyncs = 0;       // syncs the client started after the first
  uint64_t dumps = 0;         // dump requests the service answered
  uint64_t authentications = 0;
  uint64_t datagrams = 0;          // handed to the receiver
  std::vector<std::string> trace;  // the last steps, when Options::trace
};

// Runs one seed to the end or to the first failed check.
Result run(uint64_t seed, const Options& options);

// "seed S step N at T s: failure", or "seed S ok: ..." with the figures.
std::string describe(const Result& result);

}  // namespace VSim
