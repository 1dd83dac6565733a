#include "vornhalt/peer/replica_table.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace VPeer {
namespace {

const HealthField* field(const std::vector<HealthField>& fields, std::string_view key) {
  for (const HealthField& f : fields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

std::string text_of(const std::vector<HealthField>& fields, std::string_view key) {
  const HealthField* f = field(fields, key);
  return f != nullptr && f->kind == VIO::HealthFieldKind::kText ? f->text : std::string();
}

uint64_t number_of(const std::vector<HealthField>& fields, std::string_view key) {
  return std::strtoull(text_of(fields, key).c_str(), nullptr, 10);
}

}  // namespace

bool ReplicaTable::take(const std::vector<HealthField>& fields, VThread::Time now) {
  const std::string report = text_of(fields, "report");
  if (report == "service") {
    service_seen_ = true;
    service_transaction_ = number_of(fields, "transaction");
    // A restarted service numbers anew: what it had under the same numbers is stale.
    service_checksums_.erase(service_checksums_.lower_bound(service_transaction_),
                             service_checksums_.end());
    service_checksums_[service_transaction_] = text_of(fields, "checksum");
    while (service_checksums_.size() > kServiceHistory)
      service_checksums_.erase(service_checksums_.begin());
    return true;
  }
  if (report != "replica") return false;
  const HealthField* pid = field(fields, "pid");
  Row& row = rows_[{text_of(fields, "host"), pid != nullptr ? pid->count : 0}];
  row.state = text_of(fields, "state");
  row.transaction = number_of(fields, "transaction");
  row.checksum = text_of(fields, "checksum");
  row.heard = now;
  return true;
}

std::string ReplicaTable::content_match(uint64_t transaction, const std::string& checksum) const {
  const auto at = service_checksums_.find(transaction);
  if (at == service_checksums_.end()) return "unknown";
  return at->second == checksum ? "match" : "differ";
}

std::vector<std::string> ReplicaTable::lines(VThread::Time now) {
  std::erase_if(rows_, [now](const auto& entry) { return now - entry.second.heard > kForget; });
  std::vector<std::string> out;
  char line[256];
  std::snprintf(line, sizeof line, "%-16s %8s %-8s %12s %8s %s", "host", "pid", "state",
                "transaction", "lag", "content");
  out.emplace_back(line);
  for (const auto& [key, row] : rows_) {
    std::string lag = "?";
    if (service_seen_) {
      lag = row.transaction >= service_transaction_
                ? "0"
                : std::to_string(service_transaction_ - row.transaction);
    }
    std::snprintf(line, sizeof line, "%-16s %8" PRIu32 " %-8s %12" PRIu64 " %8s %s",
                  printable_text(key.first).c_str(), key.second, printable_text(row.state).c_str(),
                  row.transaction, lag.c_str(),
                  content_match(row.transaction, row.checksum).c_str());
    out.emplace_back(line);
  }
  return out;
}

}  // namespace VPeer
