/*
 * Runs the assertion against a scripted inheritance server inside the test process and checks the
 * log lines and the update requests that result. The server, the connected schema and the local
 * pair set all live as long as the process, so state carries over from one test to the next and
 * the order of the tests matters.
 */
#include "vornhalt/base/registration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vornhalt/tes/database_dump.h"
#include "vornhalt/tes/internal/db_schema.h"
#include "vornhalt/tes/internal/inheritance_request.h"
#include "vornhalt/tes/read_guard.h"
#include "vornhalt/tes/writer.h"
#include "vornhalt/testing/scripted_transport.h"
#include "vornhalt/util/monitor_output.h"
#include "vornhalt/util/monitor_registry.h"

namespace VBase {
namespace {

using VTES::testing::ScriptedService;
using VTES::testing::ScriptedTransport;
using Names = std::vector<std::pair<std::string, std::string>>;

class Lines : public VUtil::MonitorOutput {
 public:
  // Detaches while this class's write_line and its vector still exist; by the time the base
  // destructor runs, both are gone.
  ~Lines() override { detach(); }
  Lines() { VUtil::MonitorRegistry::instance().enable("inheritance"); }
  void write_line(std::string_view channel, std::string_view line) override {
    if (channel == "inheritance") lines.emplace_back(line);
  }
  std::vector<std::string> lines;
};

// The global inheritance server: a replica-shaped database that the scripted service
// dumps, and the update requests it received.
struct Server {
  VTESInternal::DB::CacheSchema schema;
  ScriptedService service;
  std::vector<Names> requests;
  bool accept = true;

  Server() {
    VTES::Database& db = schema.database();
    {
      VTES::Writer w(db);
      uint64_t id = 1;
      for (auto [a, b] : Names{{"A", "VBase::Object"}, {"B", "A"}})
        w.add_change(
            std::make_unique<VTES::Change<VTESInternal::Inherits>>(
                0, VTES::kInsertChange, id++, VTESInternal::Inherits{intern(a), intern(b)}),
            true, false);
      w.commit(true, false);
      db.set_transaction_number(40);
    }
    // Matches the transaction number given to the database above, so that the head the service
    // announces and the dump it serves agree.
    service.group.head.transaction_number = 40;
    service.dump = [this](VType::Sink& s) {
      VTES::ReadGuard held(schema.database());
      return VTES::write_database_dump(schema.database(), s);
    };
    service.update = [this](VType::Source& in) -> std::optional<bool> {
      InternedName method;
      std::vector<VTESInternal::NamePair> pairs;
      if (!VTESInternal::read_update_method(in, method) ||
          method != intern(VTESInternal::kAssertInheritanceMethod) ||
          !VTESInternal::read_assert_inheritance_pairs(in, pairs))
        return std::nullopt;
      Names names;
      for (const auto& p : pairs)
        names.push_back({std::string(p.first.view()), std::string(p.second.view())});
      // Interned names order by when they were made, not by spelling, so the pairs are sorted as
      // strings to give the tests a predictable order.
      std::sort(names.begin(), names.end());
      requests.push_back(names);
      return accept;
    };
  }
};

Server& server() {
  // Never deleted, so transports that refer to its service stay valid through static destruction.
  static Server* s = new Server;
  return *s;
}

std::unique_ptr<VTES::ClientTransport> make_scripted(const std::string&) {
  return std::make_unique<ScriptedTransport>(server().service);
}

class Registration : public ::testing::Test {
 protected:
  // The factory has to be in place before the first use of the schema, which connects through it.
  static void SetUpTestSuite() { VTES::set_transport_factory(make_scripted); }
};

// The two connection lines are logged only when the schema first connects, so this test has to be
// the first in the process to do so.
TEST_F(Registration, EmptyAndHeldSetsSendNothing) {
  Lines lines;
  assert_local_pairs();  // the program's own case: nothing declared
  EXPECT_TRUE(local_pairs_asserted());
  const std::vector<std::string> expected = {
      "client: global assertion of local inheritance pairs",
      "client: checking local inheritance pairs against global cache",
      "client: trying to connect to global inheritance server ",
      "client: connected to global inheritance server ",
      "client: local inheritance assertions are already cached"};
  EXPECT_EQ(lines.lines, expected);

  add_local_pair("A", "VBase::Object");
  add_local_pair("B", "A");
  lines.lines.clear();
  assert_local_pairs();
  EXPECT_EQ(lines.lines.back(), "client: local inheritance assertions are already cached");
  EXPECT_TRUE(server().requests.empty());
  EXPECT_EQ(std::count(server().service.operations.begin(), server().service.operations.end(),
                       VTES::kUpdateOperation),
            0);
}

TEST_F(Registration, OnlyUnheldPairsAreSent) {
  add_local_pair("A", "VBase::Object");  // held
  add_local_pair("C", "B");
  add_local_pair("D", "C");
  Lines lines;
  assert_local_pairs();
  // Both new pairs must arrive in one request, and the shared server must have recorded none
  // before this test.
  ASSERT_EQ(server().requests.size(), 1u);
  EXPECT_EQ(server().requests[0], (Names{{"C", "B"}, {"D", "C"}}));
  // (The schema is connected by whichever test runs first in the process.)
  const auto at = std::find(lines.lines.begin(), lines.lines.end(),
                            "client: inserting uncached inheritance assertions");
  ASSERT_NE(at, lines.lines.end());
  ASSERT_NE(at + 1, lines.lines.end());
  EXPECT_EQ(at[1], "client: uncached inheritance assertions inserted successfully");
  EXPECT_EQ(server().service.authentications, 1);  // level 2 came with the first grant
  lines.lines.clear();
  // The scripted server records accepted pairs without adding them to its database, so it is the
  // clearing of the local set that leaves nothing to send.
  assert_local_pairs();  // the set was emptied
  EXPECT_EQ(lines.lines.back(), "client: local inheritance assertions are already cached");
}

TEST_F(Registration, RefusalIsFatal) {
  VTESInternal::DB::schema();
  server().accept = false;
  // With the pairs of the earlier tests this would close the cycle A, D, C, B, A, but the scripted
  // server checks no graph: the cleared accept flag alone causes the refusal. The assertion runs
  // in the death test's child process, so the pair stays in this process's local set.
  add_local_pair("A", "D");
  EXPECT_EXIT(assert_local_pairs(), ::testing::ExitedWithCode(1),
              "fatal: attempted update by inheritance database client would have created cycles "
              "in the global inheritance graph");
  server().accept = true;
}

}  // namespace
}  // namespace VBase
