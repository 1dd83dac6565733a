// The database client of the runtime against the peer's db_service over the network:
// the test runs itself again (DbNetworkChild) beside a platform peer, both in a private
// namespace of their own, so that its ports meet nothing else. The child follows the
// stream through commits, a session restart, a service restart with a new state and
// new keys, and a schema version mismatch, and compares its replica with the service
// after each.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "vornhalt/peer/db_control.h"
#include "vornhalt/port/executable_path.h"
#include "vornhalt/port/testing/subprocess.h"
#include "vornhalt/port/testing/temp_dir.h"
#include "vornhalt/tes/client.h"
#include "vornhalt/tes/internal/db_schema.h"
#include "vornhalt/tes/internal/inheritance_request.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/util/monitor_output.h"
#include "vornhalt/util/monitor_registry.h"

namespace VPeer {
namespace {

std::string control(const std::string& command) { return db_control(command); }

class Warnings : public VUtil::MonitorOutput {
 public:
  void write_line(std::string_view channel, std::string_view line) override {
    if (channel == "warning") count_.fetch_add(line.find(watch) != std::string_view::npos);
  }
  int count() const { return count_.load(); }
  std::string watch = "VTESInternal%DB: Wrong schema version - you may need to upgrade";

 private:
  std::atomic<int> count_{0};
};

// Counts the client's lines that hold `watch`.
class ClientLines : public VUtil::MonitorOutput {
 public:
  explicit ClientLines(std::string watch) : watch_(std::move(watch)) {
    VUtil::MonitorRegistry::instance().enable("tes_client");
  }
  void write_line(std::string_view channel, std::string_view line) override {
    if (channel == "tes_client") count_.fetch_add(line.find(watch_) != std::string_view::npos);
  }
  // The count once it reaches `want`, or after 10 s.
  int wait_for(int want) const {
    for (int i = 0; i < 100 && count_.load() < want; ++i)
      VThread::sleep(VThread::from_seconds(0.1));
    return count_.load();
  }

 private:
  const std::string watch_;
  std::atomic<int> count_{0};
};

struct Replica {
  VTESInternal::DB::CacheSchema schema;
  std::unique_ptr<VTES::Client> client;

  Replica() {
    client = std::make_unique<VTES::Client>(schema.database(), "VTESInternal%DB",
                                            VTES::make_transport("VTESInternal%DB"));
    schema.impl()->set_client(client.get(), false);  // for assert_inheritance
  }
  ~Replica() {
    schema.impl()->set_client(nullptr, false);
    client.reset();
  }

  // True once the replica equals the service (within 20 s).
  bool in_step() {
    std::string server, replica;
    if (wait_in_step(schema, 20, &server, &replica)) return true;
    ADD_FAILURE() << "replica " << replica << " server " << server;
    return false;
  }
};

TEST(DbNetworkChild, DISABLED_FollowsTheServiceThroughRestarts) {
  Replica r;
  ASSERT_TRUE(r.client->sync());
  ASSERT_TRUE(r.in_step());

  EXPECT_EQ(control("commit 20 3"), "ok");
  ASSERT_TRUE(r.in_step());

  // Updates over the network: stored, or refused as a cycle.
  VTESInternal::PairSet fine = {{VBase::intern("Net::A"), VBase::intern("Gen::C3")}};
  VTESInternal::PairSet cycle = {{VBase::intern("Gen::C0"), VBase::intern("Net::A")}};
  EXPECT_TRUE(r.schema.assert_inheritance(fine));
  EXPECT_FALSE(r.schema.assert_inheritance(cycle));
  ASSERT_TRUE(r.in_step());

  // A session restart in the middle of the stream. The first restart the client sees
  // already resynchronises: the announcement made when its callback was added was its
  // first.
  ClientLines resyncs("New session calling sync");
  EXPECT_EQ(control("commit 5 2"), "ok");
  EXPECT_EQ(control("restart-session"), "ok");
  EXPECT_EQ(resyncs.wait_for(1), 1);
  EXPECT_EQ(control("commit 5 2"), "ok");
  ASSERT_TRUE(r.in_step());

  // The service restarts with another state and other keys.
  EXPECT_EQ(control("commit 3 1"), "ok");
  EXPECT_EQ(control("restart-service 40"), "ok");
  EXPECT_EQ(control("commit 2 2"), "ok");
  ASSERT_TRUE(r.in_step());

  // A schema version the replica does not have: warned about and retried until the
  // service announces the replica's version again.
  Warnings warnings;
  EXPECT_EQ(control("schema 5"), "ok");
  EXPECT_EQ(control("restart-service 30"), "ok");
  for (int i = 0; i < 100 && warnings.count() < 2; ++i) VThread::sleep(VThread::from_seconds(0.1));
  EXPECT_GE(warnings.count(), 2);
  EXPECT_EQ(control("schema 0"), "ok");
  ASSERT_TRUE(r.in_step());
}

// The service knows no account this process can offer: every authentication fails,
// is reported and retried until the client is closed.
TEST(DbNetworkChild, DISABLED_RefusedAuthenticationIsRetried) {
  VTESInternal::DB::CacheSchema schema;
  std::atomic<int> retries{0};
  VTES::Client client(schema.database(), "VTESInternal%DB", VTES::make_transport("VTESInternal%DB"),
                      {}, [&](const std::string& name) {
                        EXPECT_EQ(name, "VTESInternal%DB");
                        retries.fetch_add(1);
                      });
  Warnings warnings;
  warnings.watch = " attempting to contact service VTESInternal%DB";
  std::thread syncing([&] { EXPECT_FALSE(client.sync()); });
  for (int i = 0; i < 600 && retries.load() < 2; ++i) VThread::sleep(VThread::from_seconds(0.05));
  client.close();
  syncing.join();
  EXPECT_GE(retries.load(), 2);
  EXPECT_GE(warnings.count(), 2);
}

// The peer's datagrams, both ways, are dropped, duplicated and reordered (seeded) while
// transactions are committed: repairs, retried requests and resynchronisations still
// bring the replica to the service's rows.
TEST(DbNetworkChild, DISABLED_FollowsTheServiceThroughFaults) {
  Replica r;
  ASSERT_TRUE(r.client->sync());
  ASSERT_TRUE(r.in_step());
  for (const char* burst : {"commit 30 10", "commit 1 10", "commit 60 2", "commit 5 10"}) {
    EXPECT_EQ(control(burst), "ok") << burst;
    ASSERT_TRUE(r.in_step()) << burst;
  }
}

void run_child(const std::string& test, const std::vector<std::string>& peer_options,
               const std::string& config_file = "") {
  std::vector<std::string> argv = {VT_SOURCE_DIR "/scripts/with-peer.sh",
                                   VT_BINARY_DIR "/peer/platform_peer", "finder_responder",
                                   "db_service"};
  argv.insert(argv.end(), peer_options.begin(), peer_options.end());
  argv.insert(argv.end(), {"--", port::executable_path(), "--gtest_also_run_disabled_tests",
                           "--gtest_filter=DbNetworkChild.DISABLED_" + test});
  auto child = port::Subprocess::start(
      argv,
      {{"VT_IN_NETNS", std::nullopt},
       {"VT_WITH_PEER", std::nullopt},
       {"VMONITOR", std::nullopt},
       {"VCONFIG", config_file.empty() ? std::nullopt : std::optional<std::string>(config_file)}});
  ASSERT_TRUE(child);
  const std::optional<int> status = child->wait_exit(120);
  EXPECT_EQ(status, 0) << child->stderr_text();
}

TEST(DbNetworkTest, ClientFollowsTheServiceThroughRestarts) {
  run_child("FollowsTheServiceThroughRestarts", {"--db_rows=200"});
}

TEST(DbNetworkTest, RefusedAuthenticationIsRetried) {
  port::TempDir dir("db_users_");
  const std::string users = dir.path() + "/users";
  std::ofstream(users) << "group Readers 1\nuser someone password:unguessable 5 Readers\n";
  run_child("RefusedAuthenticationIsRetried", {"--db_users=" + users});
}

TEST(DbNetworkTest, ClientFollowsTheServiceThroughFaults) {
  // Short time-outs, so that lost requests and an unrepairable stream are noticed in
  // well under a second or two.
  port::TempDir dir("db_faults_");
  const std::string config = dir.path() + "/machine";
  std::ofstream(config) << "database_request_timeout: 2\n"
                           "database_retry_interval: 0.1\n"
                           "finder_timeout: 1\n"
                           "finder_retry_interval: 0.2\n"
                           "simple_srm_failure_delay: 1\n";
  run_child("FollowsTheServiceThroughFaults",
            {"--db_rows=200", "--fault_seed=1616", "--fault_drop=10", "--fault_duplicate=10",
             "--fault_reorder=10"},
            config);
}

}  // namespace
}  // namespace VPeer
