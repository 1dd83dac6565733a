#include "vornhalt/peer/replica_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "vornhalt/io/health/health_event.h"
#include "vornhalt/tes/replica_report.h"
#include "vornhalt/testing/test_capture.h"
#include "vornhalt/thread/time.h"

namespace VPeer {
namespace {

std::vector<HealthField> fields_of(const std::vector<uint8_t>& datagram) {
  std::vector<HealthField> fields;
  std::string error;
  EXPECT_TRUE(parse_health_event(datagram, fields, error)) << error;
  return fields;
}

void service_at(ReplicaTable& table, uint64_t transaction, const char* checksum) {
  VIO::testing::Capture capture;
  VIO::HealthEvent()
      .add_text("host", "10.0.0.1")
      .add_text("report", "service")
      .add_text("transaction", std::to_string(transaction))
      .add_text("checksum", checksum)
      .send();
  ASSERT_EQ(capture.health().size(), 1u);
  EXPECT_TRUE(table.take(fields_of(capture.health()[0]), 0));
}

// A replica's report as the client sends it, read back into the table: its row shows the
// state, the lag behind the service's last report and whether the content is the
// service's at that number.
TEST(ReplicaTable, RowsFromReplicaReports) {
  ReplicaTable table;
  service_at(table, 9, "0000000000000009");
  service_at(table, 10, "000000000000000a");
  struct Case {
    uint64_t transaction;
    uint64_t checksum;
    VTES::ReplicaState state;
    const char* row;
  };
  const Case cases[] = {
      {10, 10, VTES::ReplicaState::kInStep, "in_step            10        0 match"},
      {9, 10, VTES::ReplicaState::kSyncing, "syncing             9        1 differ"},
      {3, 3, VTES::ReplicaState::kFailed, "failed              3        7 unknown"},
  };
  for (const Case& c : cases) {
    VIO::testing::Capture capture;
    VTES::ReplicaReport r;
    r.database = "VTESInternal%DB";
    r.state = c.state;
    r.transaction = c.transaction;
    r.checksum = c.checksum;
    r.receiver.naks_sent = 5;
    VTES::send_replica_report(r);
    ASSERT_EQ(capture.health().size(), 1u);
    const std::vector<HealthField> fields = fields_of(capture.health()[0]);
    EXPECT_NE(format_health_fields(fields).find("naks_sent=5"), std::string::npos);
    ASSERT_TRUE(table.take(fields, 0));
    const std::vector<std::string> lines = table.lines(0);
    ASSERT_EQ(lines.size(), 2u);  // one process reported every time: one row
    EXPECT_NE(lines[1].find(c.row), std::string::npos) << lines[1];
  }
  // Other events leave the table alone; a restarted service forgets what it had under
  // the numbers it reuses.
  EXPECT_FALSE(table.take({}, 0));
  service_at(table, 3, "0000000000000003");
  EXPECT_EQ(table.content_match(9, "0000000000000009"), "unknown");
  EXPECT_EQ(table.content_match(3, "0000000000000003"), "match");
  // A replica that stopped reporting leaves the table.
  EXPECT_EQ(table.lines(ReplicaTable::kForget).size(), 2u);
  EXPECT_EQ(table.lines(ReplicaTable::kForget + 1).size(), 1u);
}

// Reports come at once after a change and then every interval.
TEST(ReplicaTable, ReporterSendsOnChangeAndPeriodically) {
  VIO::testing::Capture capture;
  std::atomic<int> taken{0};
  {
    VTES::ReplicaReporter reporter(
        [&] {
          ++taken;
          return VTES::ReplicaReport{};
        },
        VThread::from_seconds(0.02));
    reporter.changed();
    const VThread::Time until = VThread::now() + VThread::from_seconds(5);
    while (taken.load() < 3 && VThread::now() < until) VThread::sleep(VThread::from_seconds(0.005));
  }
  EXPECT_GE(taken.load(), 3);
  {
    VTES::ReplicaReporter off([&] { return VTES::ReplicaReport{}; }, 0);
    off.changed();
  }
}

}  // namespace
}  // namespace VPeer
