// The collector's live table of database replicas, kept from their health reports.
//
// Replicas report themselves as events with text "report" = "replica"
// (tes/replica_report.h); the database service reports each commit as text "report" =
// "service" with its "transaction", "checksum" and "rows" (peer/db_peer_service.cc). The
// table has one row per replica (host and process id): its state, its transaction, how
// many transactions it is behind the service's last report, and whether its content
// checksum is the service's at the same transaction number ("matches", "differs", or
// "unknown" when the service's checksum at that number was not seen or is no longer
// kept). A replica not heard from for kForget (a process that ended) leaves the table.
//
// Thread safety: none; the collector's health thread owns it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vornhalt/peer/collector_format.h"
#include "vornhalt/thread/time.h"

namespace VPeer {

class ReplicaTable {
 public:
  // The service's checksums kept, by transaction number.
  static constexpr size_t kServiceHistory = 10000;
  static constexpr VThread::Time kForget = 30'000'000'000;

  // Takes one event received at `now`; false when it is no replica or service report.
  bool take(const std::vector<HealthField>& fields, VThread::Time now);
  // "match", "differ" or "unknown" for a replica's transaction and checksum.
  std::string content_match(uint64_t transaction, const std::string& checksum) const;
  size_t size() const { return rows_.size(); }
  // The table, one line per replica after a header line, sorted by host and process;
  // rows not heard from for kForget before `now` are dropped first.
  std::vector<std::string> lines(VThread::Time now);

 private:
  struct Row {
    std::string state;
    uint64_t transaction = 0;
    std::string checksum;
    VThread::Time heard = 0;
  };
  std::map<std::pair<std::string, uint32_t>, Row> rows_;
  std::map<uint64_t, std::string> service_checksums_;
  uint64_t service_transaction_ = 0;
  bool service_seen_ = false;
};

}  // namespace VPeer
