// The database client of the runtime against the peer's db_service over the network:
// the test runs itself again (DbNetworkChild, RegistrationNetworkChild) beside a
// platform peer, both in a private namespace of their own, so that its ports meet
// nothing else. The child follows the stream through commits, a session restart, a
// service restart with a new state and new keys, a schema version mismatch and crafted
// stream messages (old, very old and wrong numbers, bodies that cannot be applied,
// unknown kinds), and compares its replica with the service after each; and it runs the
// program's start-up registration of inheritance pairs against the service.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "vornhalt/base/registration.h"
#include "vornhalt/config/startup.h"
#include "vornhalt/io/global/global_configuration.h"
#include "vornhalt/peer/db_control.h"
#include "vornhalt/port/executable_path.h"
#include "vornhalt/tes/client.h"
#include "vornhalt/tes/internal/db_schema.h"
#include "vornhalt/tes/internal/inheritance_request.h"
#include "vornhalt/tes/read_guard.h"
#include "vornhalt/testing/subprocess.h"
#include "vornhalt/testing/temp_dir.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/util/monitor_output.h"
#include "vornhalt/util/monitor_registry.h"

namespace VPeer {
namespace {

std::string control(const std::string& command) { return db_control(command); }

constexpr const char* kSchemaWarning =
    "VTESInternal%DB: Wrong schema version - you may need to upgrade";

// The lines of one channel, kept for the test to look through.
class Lines : public VUtil::MonitorOutput {
 public:
  ~Lines() override { detach(); }
  explicit Lines(std::string channel) : channel_(std::move(channel)) {
    VUtil::MonitorRegistry::instance().enable(channel_);
  }
  void write_line(std::string_view channel, std::string_view line) override {
    if (channel != channel_) return;
    std::lock_guard hold(mutex_);
    lines_.emplace_back(line);
  }
  size_t size() const {
    std::lock_guard hold(mutex_);
    return lines_.size();
  }
  std::vector<std::string> since(size_t from) const {
    std::lock_guard hold(mutex_);
    return {lines_.begin() + static_cast<ptrdiff_t>(std::min(from, lines_.size())), lines_.end()};
  }
  // The lines holding `text`, from line `from` on.
  int count(std::string_view text, size_t from = 0) const {
    int n = 0;
    for (const std::string& line : since(from)) n += line.find(text) != std::string::npos;
    return n;
  }
  // The count once it reaches `want`, or after 10 s.
  int wait_for(std::string_view text, int want) const {
    for (int i = 0; i < 100 && count(text) < want; ++i) VThread::sleep(VThread::from_seconds(0.1));
    return count(text);
  }
  // Whether `texts` have come as whole lines, in this order, from line `from` on
  // (waits at most 10 s).
  bool wait_for_lines(size_t from, const std::vector<std::string>& texts) const {
    for (int i = 0; i < 100; ++i) {
      const std::vector<std::string> seen = since(from);
      auto at = seen.begin();
      bool all = true;
      for (const std::string& text : texts) {
        at = std::find(at, seen.end(), text);
        if (at == seen.end()) {
          all = false;
          break;
        }
        ++at;
      }
      if (all) return true;
      VThread::sleep(VThread::from_seconds(0.1));
    }
    return false;
  }

 private:
  const std::string channel_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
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
  Lines lines("tes_client");
  EXPECT_EQ(control("commit 5 2"), "ok");
  EXPECT_EQ(control("restart-session"), "ok");
  EXPECT_EQ(lines.wait_for("New session calling sync", 1), 1);
  EXPECT_EQ(control("commit 5 2"), "ok");
  ASSERT_TRUE(r.in_step());

  // The service restarts with another state and other keys.
  EXPECT_EQ(control("commit 3 1"), "ok");
  EXPECT_EQ(control("restart-service 40"), "ok");
  EXPECT_EQ(control("commit 2 2"), "ok");
  ASSERT_TRUE(r.in_step());

  // A schema version the replica does not have: warned about and retried until the
  // service announces the replica's version again.
  Lines warnings("warning");
  EXPECT_EQ(control("schema 5"), "ok");
  EXPECT_EQ(control("restart-service 30"), "ok");
  EXPECT_GE(warnings.wait_for(kSchemaWarning, 2), 2);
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
  Lines warnings("warning");
  std::thread syncing([&] { EXPECT_FALSE(client.sync()); });
  for (int i = 0; i < 600 && retries.load() < 2; ++i) VThread::sleep(VThread::from_seconds(0.05));
  client.close();
  syncing.join();
  EXPECT_GE(retries.load(), 2);
  EXPECT_GE(warnings.count(" attempting to contact service VTESInternal%DB"), 2);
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

// A replica with a table it does not enable: the Inherits table (0) keeps rows, table 1
// is there but disabled. The keep-list ends after table 0, so a dump (which holds the
// Inherits table alone) is read into table 0 only.
class EdgeReplica : public VTES::Database {
 public:
  EdgeReplica() { inherits.set_store(&store); }
  ~EdgeReplica() override { inherits.set_store(nullptr); }
  bool table_enabled(uint32_t index) const override { return index == 0; }
  VTES::BaseTable* const* tables_begin() const override { return kept_.data(); }
  VTES::BaseTable* const* tables_end() const override { return kept_.data() + kept_.size(); }

  VTESInternal::InheritsTable inherits{*this};
  VTES::RowStore<VTESInternal::Inherits> store{inherits.table_index(), this};
  VTESInternal::InheritsTable disabled{*this};

 private:
  std::array<VTES::BaseTable*, 1> kept_{&inherits};
};

// Crafted stream messages (peer/db_service.h): each case is sent once the replica is
// in step, must show the client's lines in order, and must leave the replica equal to
// the service, which a crafted message changes only when the client must apply it
// ("--apply"). Wrong numbers resynchronise: without a dump when the numbers then
// match, with one when the service did commit the misnumbered transaction.
// After each case an ordinary commit must still be followed.
TEST(DbNetworkChild, DISABLED_FollowsTheStreamThroughCraftedMessages) {
  EdgeReplica db;
  VTES::Client client(db, "VTESInternal%DB", VTES::make_transport("VTESInternal%DB"));
  auto in_step = [&] {
    std::string server, replica;
    if (wait_in_step([&] { return replica_state(db); }, 20, &server, &replica)) return true;
    ADD_FAILURE() << "replica " << replica << " server " << server;
    return false;
  };
  Lines lines("tes_client");
  ASSERT_TRUE(client.sync());
  // The first transaction after a new session is never taken as merely old.
  EXPECT_EQ(control("commit 3 2"), "ok");
  ASSERT_TRUE(in_step());

  const std::string us = "VTESInternal%DB: ";
  const std::string skipped = us + "Skipping dump since correct transaction number";
  const std::vector<std::string> rolled_back = {
      us + "Received invalid or partial transaction",
      us + "Undecoded transaction received -- rolling back"};
  const std::vector<std::string> closed = {us + "Closing transaction (change count = 0)",
                                           us + "Closed received transaction"};
  auto numbered = [&](const char* text, uint64_t expected, int64_t offset) {
    return us + text + " expecting " + std::to_string(expected) + " got " +
           std::to_string(expected + static_cast<uint64_t>(offset));
  };
  struct Case {
    const char* command;
    const char* numbered_line;  // followed by " expecting E got T", or null
    int64_t offset;
    std::vector<std::string> lines;  // after the numbered line
    bool dump = false;               // the resynchronisation must fetch one
  };
  const std::vector<Case> cases = {
      {"send-transaction -1 insert", "Discarding old transaction from server", -1, {}},
      {"send-transaction -1001 insert",
       "Received very old transaction from server",
       -1001,
       {skipped}},
      {"send-transaction 1 insert", "Received wrong transaction from server", 1, {skipped}},
      // The service did commit the transaction it misnumbers: the replica is behind.
      {"send-transaction --apply 1 insert",
       "Received wrong transaction from server",
       1,
       {us + "Getting dump", us + "Synchronised with server"},
       true},
      {"send-transaction --apply 0", nullptr, 0, closed},
      {"send-transaction 0 insert garbled", nullptr, 0, rolled_back},
      {"send-transaction 0 insert insert@9", nullptr, 0, rolled_back},
      {"send-transaction --apply 0 insert@1 insert",
       nullptr,
       0,
       {us + "Committing received transaction (change count = 1)",
        us + "Committed received transaction"}},
      {"send-transaction --apply 0 insert@1", nullptr, 0, closed},
      {"send-kind 2", nullptr, 0, {us + "Ignoring unknown message from server"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    uint64_t expected = 0;
    {
      VTES::ReadGuard guard(db);
      expected = db.transaction_number();
    }
    const size_t from = lines.size();
    ASSERT_EQ(control(c.command), "ok");
    std::vector<std::string> want;
    if (std::string_view(c.command).starts_with("send-transaction"))
      want.push_back(us + "Received transaction from server");
    if (c.numbered_line != nullptr) want.push_back(numbered(c.numbered_line, expected, c.offset));
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    EXPECT_TRUE(lines.wait_for_lines(from, want)) << ::testing::PrintToString(lines.since(from));
    EXPECT_TRUE(in_step());
    EXPECT_EQ(lines.count("Getting dump", from), c.dump ? 1 : 0);
    EXPECT_EQ(control("commit 1 2"), "ok");
    EXPECT_TRUE(in_step());
  }
  EXPECT_EQ(db.unknown_table_count(), 1u);  // the change for table 9
}

// The program's start-up (configuration, then the registration) against the service,
// with local pairs added: an empty set and a set the service already holds send
// nothing; of a mixed set only the pairs the service lacks are sent, and they reach the
// replica through the stream. The service generates Gen::C<i> deriving from
// Gen::C<(i - 1) / 2>.
TEST(RegistrationNetworkChild, DISABLED_SendsOnlyWhatTheServiceLacks) {
  VConfig::startup();
  VIO::install_global_configuration();
  Lines lines("inheritance");
  const std::string global = "client: global assertion of local inheritance pairs";
  const std::string checking = "client: checking local inheritance pairs against global cache";
  const std::string cached = "client: local inheritance assertions are already cached";
  VBase::assert_local_pairs();
  EXPECT_TRUE(VBase::local_pairs_asserted());
  EXPECT_EQ(lines.since(0),
            (std::vector<std::string>{global, checking,
                                      "client: trying to connect to global inheritance server ",
                                      "client: connected to global inheritance server ", cached}));
  EXPECT_EQ(control("updates"), "count 0");

  VBase::add_local_pair("Gen::C1", "Gen::C0");
  VBase::add_local_pair("Gen::C6", "Gen::C2");
  size_t from = lines.size();
  VBase::assert_local_pairs();
  EXPECT_EQ(lines.since(from), (std::vector<std::string>{global, checking, cached}));
  EXPECT_EQ(control("updates"), "count 0");

  VBase::add_local_pair("Gen::C3", "Gen::C1");
  VBase::add_local_pair("Net::B", "Net::A");
  VBase::add_local_pair("Net::A", "Gen::C3");
  from = lines.size();
  VBase::assert_local_pairs();
  EXPECT_EQ(lines.since(from),
            (std::vector<std::string>{
                global, checking, "client: inserting uncached inheritance assertions",
                "client: uncached inheritance assertions inserted successfully"}));
  EXPECT_EQ(control("updates"), "count 1 last Net::A>Gen::C3 Net::B>Net::A");
  std::string server, replica;
  EXPECT_TRUE(wait_in_step(VTESInternal::DB::schema(), 20, &server, &replica))
      << "replica " << replica << " server " << server;

  // Stored once, held from then on.
  VBase::add_local_pair("Net::B", "Net::A");
  from = lines.size();
  VBase::assert_local_pairs();
  EXPECT_EQ(lines.since(from), (std::vector<std::string>{global, checking, cached}));
  EXPECT_EQ(control("updates"), "count 1 last Net::A>Gen::C3 Net::B>Net::A");
}

// Pairs that would close a cycle in the service's graph (Gen::C0 is an ancestor of
// Gen::C5): the service refuses them and the program ends with the fatal report.
TEST(RegistrationNetworkChild, DISABLED_ACycleIsFatal) {
  VConfig::startup();
  VIO::install_global_configuration();
  VUtil::MonitorRegistry::instance().enable("inheritance");
  VBase::add_local_pair("Net::A", "VBase::Object");
  VBase::add_local_pair("Gen::C0", "Gen::C5");
  VBase::assert_local_pairs();
  ADD_FAILURE() << "the assertion returned";
}

// Runs the child test `test` ("Suite.Name" without the DISABLED_ prefix) beside a peer
// with the given services and options; expects its exit status and returns its
// standard error.
std::string run_child(const std::string& test, const std::vector<std::string>& peer,
                      const std::string& config_file = "", int status = 0) {
  std::vector<std::string> argv = {VT_SOURCE_DIR "/scripts/with-peer.sh",
                                   VT_BINARY_DIR "/peer/platform_peer"};
  argv.insert(argv.end(), peer.begin(), peer.end());
  const size_t dot = test.find('.');
  argv.insert(argv.end(),
              {"--", port::executable_path(), "--gtest_also_run_disabled_tests",
               "--gtest_filter=" + test.substr(0, dot + 1) + "DISABLED_" + test.substr(dot + 1)});
  auto child = port::Subprocess::start(
      argv,
      {{"VT_IN_NETNS", std::nullopt},
       {"VT_WITH_PEER", std::nullopt},
       {"VMONITOR", std::nullopt},
       {"VCONFIG", config_file.empty() ? std::nullopt : std::optional<std::string>(config_file)}});
  EXPECT_TRUE(child);
  if (!child) return "";
  const std::optional<int> exit_status = child->wait_exit(120);
  EXPECT_EQ(exit_status, status) << child->stderr_text();
  return child->stderr_text();
}

std::string run_db_child(const std::string& test, const std::vector<std::string>& options,
                         const std::string& config_file = "") {
  std::vector<std::string> peer = {"finder_responder", "db_service"};
  peer.insert(peer.end(), options.begin(), options.end());
  return run_child("DbNetworkChild." + test, peer, config_file);
}

// A machine file of short time-outs, so that lost requests and an unrepairable stream
// are noticed in well under a second or two.
std::string short_timeouts(const port::TempDir& dir) {
  const std::string config = dir.path() + "/machine";
  std::ofstream(config) << "database_request_timeout: 2\n"
                           "database_retry_interval: 0.1\n"
                           "finder_timeout: 1\n"
                           "finder_retry_interval: 0.2\n"
                           "simple_srm_failure_delay: 1\n";
  return config;
}

TEST(DbNetworkTest, ClientFollowsTheServiceThroughRestarts) {
  run_db_child("FollowsTheServiceThroughRestarts", {"--db_rows=200"});
}

TEST(DbNetworkTest, RefusedAuthenticationIsRetried) {
  port::TempDir dir("db_users_");
  const std::string users = dir.path() + "/users";
  std::ofstream(users) << "group Readers 1\nuser someone password:unguessable 5 Readers\n";
  run_db_child("RefusedAuthenticationIsRetried", {"--db_users=" + users});
}

TEST(DbNetworkTest, ClientFollowsTheServiceThroughFaults) {
  port::TempDir dir("db_faults_");
  run_db_child("FollowsTheServiceThroughFaults",
               {"--db_rows=200", "--fault_seed=1616", "--fault_drop=10", "--fault_duplicate=10",
                "--fault_reorder=10"},
               short_timeouts(dir));
}

TEST(DbNetworkTest, ClientFollowsTheStreamThroughCraftedMessages) {
  port::TempDir dir("db_crafted_");
  run_db_child("FollowsTheStreamThroughCraftedMessages", {"--db_rows=50"}, short_timeouts(dir));
}

// The registration runs as the program's start-up does, so the peer serves the
// configuration map too.
const std::vector<std::string> kRegistrationPeer = {
    "finder_responder", "config_server", "db_service", "--db_rows=20",
    "--config_server_map=" VT_SOURCE_DIR "/config_example/empty_map.conf"};

TEST(RegistrationNetworkTest, SendsOnlyWhatTheServiceLacks) {
  port::TempDir dir("registration_");
  run_child("RegistrationNetworkChild.SendsOnlyWhatTheServiceLacks", kRegistrationPeer,
            short_timeouts(dir));
}

TEST(RegistrationNetworkTest, ACycleIsFatal) {
  port::TempDir dir("registration_cycle_");
  const std::string text = run_child("RegistrationNetworkChild.ACycleIsFatal", kRegistrationPeer,
                                     short_timeouts(dir), 1);
  // The program's own lines, without what a sanitizer adds at exit ("==pid==...").
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && !line.starts_with("==")) lines.push_back(line);
  }
  const std::vector<std::string> tail = {
      "inheritance: client: inserting uncached inheritance assertions",
      "inheritance: client: fatal error -- inheritance cycle detected",
      "fatal: attempted update by inheritance database client would have created cycles in the "
      "global inheritance graph"};
  ASSERT_GE(lines.size(), tail.size()) << text;
  EXPECT_EQ(
      std::vector<std::string>(lines.end() - static_cast<ptrdiff_t>(tail.size()), lines.end()),
      tail)
      << text;
}

}  // namespace
}  // namespace VPeer
