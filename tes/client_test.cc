#include "vornhalt/tes/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vornhalt/config/config_store.h"
#include "vornhalt/config/parameters.h"
#include "vornhalt/port/thread_annotations.h"
#include "vornhalt/tes/database_dump.h"
#include "vornhalt/tes/network_transport.h"
#include "vornhalt/tes/read_guard.h"
#include "vornhalt/tes/row_store.h"
#include "vornhalt/tes/table.h"
#include "vornhalt/tes/writer.h"
#include "vornhalt/testing/fake_clock.h"
#include "vornhalt/testing/scripted_transport.h"
#include "vornhalt/testing/temp_dir.h"
#include "vornhalt/testing/test_row.h"
#include "vornhalt/thread/clock.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/util/monitor_output.h"
#include "vornhalt/util/monitor_registry.h"

namespace VTES {
namespace {

using testing::ScriptedService;
using testing::ScriptedTransport;
using testing::TestRow;
using Ops = std::vector<int32_t>;

class Lines : public VUtil::MonitorOutput {
 public:
  ~Lines() override { detach(); }
  Lines() { VUtil::MonitorRegistry::instance().enable("tes_client"); }
  void write_line(std::string_view channel, std::string_view line) override {
    lines.push_back(std::string(channel) + ": " + std::string(line));
  }
  int count(const std::string& text) const {
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
  }
  std::vector<std::string> lines;
};

struct Rows : Database {
  Table<TestRow> table{*this};
  // Declared after the table because it needs the table's index, and so destroyed before it. The
  // destructor therefore detaches the store first, or the table would be left pointing at a dead
  // one.
  RowStore<TestRow> store{table.table_index(), this};
  explicit Rows(std::vector<uint64_t> ids = {}, uint64_t number = 0) {
    table.set_store(&store);
    Writer w(*this);
    for (uint64_t id : ids)
      w.add_change(std::make_unique<Change<TestRow>>(0, kInsertChange, id, TestRow{3, 4}), false,
                   false);
    w.commit(false, false);
    // Runs while w still holds the write lock, and after the commit, so the database ends with
    // this number whatever the commit does to it.
    set_transaction_number(number);
  }
  ~Rows() override { table.set_store(nullptr); }
  std::vector<uint64_t> ids() {
    std::vector<uint64_t> out;
    store.for_each([&](uint64_t id, const TestRow&) { out.push_back(id); });
    std::sort(out.begin(), out.end());
    return out;
  }
};

struct Fixture {
  Rows server{{10, 11, 12}, 500};
  ScriptedService service;
  Rows replica;
  std::unique_ptr<Client> client;
  std::vector<std::string> failures, retries;

  explicit Fixture(bool with_failure_handler = false) {
    service.group.head.group.bytes = {239, 9, 9, 9, 0x10, 0x00};
    service.group.head.transaction_number = 500;
    service.group.position = {true, 77, {1, 2, 3, 4, 5}};
    service.group.hints = {4096, 8192, 32};
    service.dump = [this](VType::Sink& s) {
      ReadGuard held(server);
      return write_database_dump(server, s);
    };
    {
      Writer w(replica);
      replica.set_transaction_number(1);
    }
    Client::Handler on_failure;
    if (with_failure_handler) on_failure = [this](const std::string& n) { failures.push_back(n); };
    client = std::make_unique<Client>(replica, "Test%DB",
                                      std::make_unique<ScriptedTransport>(service), on_failure,
                                      [this](const std::string& n) { retries.push_back(n); });
    client->set_retry_pause(VThread::from_seconds(0.01));
    // Requested syncs run when the test says so, without the pause between them.
    client->set_resync_thread(false);
    client->set_resync_interval(0);
  }
};

TEST(Client, FirstSyncFetchesTheDumpAndSetsTheReceiverUp) {
  Fixture f;
  Lines lines;
  ASSERT_TRUE(f.client->sync());
  EXPECT_EQ(f.service.operations, (Ops{kGetGroupOperation, kGetDumpOperation}));
  EXPECT_EQ(f.replica.ids(), (std::vector<uint64_t>{10, 11, 12}));
  EXPECT_EQ(f.replica.locked_transaction_number(), 500u);
  EXPECT_EQ(f.service.joins, 1);
  EXPECT_FALSE(f.service.held);  // released at the end
  ASSERT_TRUE(f.service.position.has_value());
  EXPECT_EQ(f.service.position->next_seq, 77);
  EXPECT_EQ(f.service.buffer_size, 4096);
  EXPECT_EQ(f.service.configured, (std::vector<int32_t>{8192, 32}));
  EXPECT_EQ(f.client->auth_level(), 2);
  for (const char* text : {"Entering sync", "Entering sync_attempt", "Getting database group",
                           "Group is 239.9.9.9:4096", "Getting dump", "Writing dump to database",
                           "Writing dump got lock", "Writing dump unmarshalling",
                           "Writing dump establishing", "Synchronised with server"})
    EXPECT_EQ(lines.count(std::string("tes_client: Test%DB: ") + text), 1) << text;
}

TEST(Client, MatchingNumbersSkipTheDumpUnlessForced) {
  Fixture f;
  ASSERT_TRUE(f.client->sync());
  Lines lines;
  ASSERT_TRUE(f.client->sync_attempt());
  EXPECT_EQ(lines.count("tes_client: Test%DB: Skipping dump since correct transaction number"), 1);
  // Two operations from the first sync plus one group request: both sides stand at 500, so no dump
  // is asked for.
  EXPECT_EQ(f.service.operations.size(), 3u);
  f.client->set_force_dump(true);
  ASSERT_TRUE(f.client->sync_attempt());
  EXPECT_EQ(f.service.operations.back(), kGetDumpOperation);
  EXPECT_EQ(f.service.joins, 3);  // the receiver made once, then moved
}

TEST(Client, EachNonZeroHintIsApplied) {
  struct Case {
    BufferHints hints;
    int32_t socket_buffer;
    std::vector<int32_t> configured;  // receive buffer, repair window; empty: not configured
  };
  const Case cases[] = {
      {{0, 0, 32}, 0, {0, 32}},
      {{0, 8192, 0}, 0, {8192, 0}},
      {{4096, 0, 0}, 4096, {}},
      {{0, 0, 0}, 0, {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.service.group.hints = c.hints;
    ASSERT_TRUE(f.client->sync());
    EXPECT_EQ(f.service.buffer_size, c.socket_buffer) << c.hints.repair_window;
    EXPECT_EQ(f.service.configured, c.configured) << c.hints.receive_buffer;
  }
}

TEST(Client, AServiceNamedByAddressKeepsTheGroupsPort) {
  Fixture f;
  f.service.literal = WireAddress{{127, 0, 0, 5, 0x03, 0xE7}};
  Lines lines;
  ASSERT_TRUE(f.client->sync());
  EXPECT_EQ(lines.count("tes_client: Test%DB: Group is 127.0.0.5:4096"), 1);
  EXPECT_EQ(f.service.joined, (WireAddress{{127, 0, 0, 5, 0x10, 0x00}}));
  EXPECT_EQ(f.service.announced, f.service.group.head.group);
}

TEST(Client, AnUpdateAuthenticatesToTheUpdateLevel) {
  Fixture f;
  f.service.grant_level = 1;  // a grant for reading only
  ASSERT_TRUE(f.client->sync());
  EXPECT_EQ(f.client->auth_level(), 1);
  f.service.grant_level = 2;
  f.service.update = [](VType::Source&) { return std::optional<bool>(true); };
  VType::DynamicMemoryBuffer request(16);
  EXPECT_TRUE(
      read_update_reply(f.client->invoke(request, false, kUpdateKey, kUpdateOperation).get()));
  EXPECT_EQ(f.service.authentications, 2);
  EXPECT_EQ(f.client->auth_level(), 2);
}

TEST(Client, WrongSchemaVersionWarnsAndRetries) {
  Fixture f;
  f.service.wrong_schema_replies = 2;
  Lines lines;
  ASSERT_TRUE(f.client->sync());
  EXPECT_EQ(lines.count("warning: Test%DB: Wrong schema version - you may need to upgrade"), 2);
  EXPECT_EQ(f.replica.ids(), (std::vector<uint64_t>{10, 11, 12}));
}

TEST(Client, AGroupReplyThatBreaksOffFailsTheAttempt) {
  for (uint32_t bytes : {10u, 20u}) {  // in the number, in the schema version
    Fixture f;
    f.service.group_reply_bytes = bytes;
    EXPECT_FALSE(f.client->sync_attempt()) << bytes;
    EXPECT_EQ(f.service.joins, 0) << bytes;
    EXPECT_EQ(f.service.operations, Ops{kGetGroupOperation}) << bytes;
  }
}

TEST(Client, RefusedAuthenticationIsRetriedOrHandedToTheFailureHandler) {
  Fixture f;
  f.service.refuse_authentications = 2;
  Lines lines;
  ASSERT_TRUE(f.client->sync());
  EXPECT_EQ(lines.count("warning: test client attempting to contact service Test%DB"), 2);
  EXPECT_EQ(lines.count("tes_client: Test%DB: Failed to authenticate"), 2);
  EXPECT_EQ(f.retries.size(), 2u);
  EXPECT_EQ(f.replica.locked_transaction_number(), 500u);

  Fixture g(/*with_failure_handler=*/true);
  g.service.refuse_authentications = 1;
  EXPECT_FALSE(g.client->sync());
  EXPECT_EQ(g.failures, std::vector<std::string>{"Test%DB"});
  EXPECT_TRUE(g.retries.empty());
  EXPECT_TRUE(g.service.operations.empty());
}

TEST(Client, ARequestWithoutReplyAuthenticatesAgain) {
  Fixture f;
  f.service.drop_replies = 1;
  ASSERT_TRUE(f.client->sync());
  EXPECT_EQ(f.service.authentications, 2);
  // The lost reply was to the group request. The client starts over from authentication, so that
  // request appears twice before the dump.
  EXPECT_EQ(f.service.operations, (Ops{kGetGroupOperation, kGetGroupOperation, kGetDumpOperation}));
}

TEST(Client, ABrokenDumpIsFetchedAgainEvenWithMatchingNumbers) {
  Fixture f;
  int dumps = 0;
  f.service.dump = [&](VType::Sink& s) {
    // The first dump breaks off after the transaction number: the replica then has the
    // server's number but not its rows.
    if (dumps++ == 0) return s.put_uint64(500);
    ReadGuard held(f.server);
    return write_database_dump(f.server, s);
  };
  f.service.group.position.present = false;
  Lines lines;
  ASSERT_TRUE(f.client->sync());
  EXPECT_EQ(lines.count("tes_client: Test%DB: Failed to read dump"), 1);
  EXPECT_EQ(dumps, 2);
  EXPECT_EQ(f.replica.ids(), (std::vector<uint64_t>{10, 11, 12}));
}

TEST(Client, ABrokenDumpThenAFailedFetchIsNotTakenAsInStep) {
  Fixture f(/*with_failure_handler=*/true);
  int dumps = 0;
  f.service.dump = [&](VType::Sink& s) {
    switch (dumps++) {
      case 0:
        return s.put_uint64(500);  // breaks off after the number
      case 1:
      case 3:
        // No reply, and the authentication that would retry it is refused: the
        // attempt fails without a dump.
        f.service.refuse_authentications = 1;
        return false;
      default: {
        ReadGuard held(f.server);
        return write_database_dump(f.server, s);
      }
    }
  };
  f.service.group.position.present = false;
  Lines lines;
  EXPECT_FALSE(f.client->sync_attempt());
  EXPECT_EQ(lines.count("tes_client: Test%DB: Failed to read dump"), 1);
  EXPECT_FALSE(f.client->in_step());
  EXPECT_NE(f.replica.locked_transaction_number(), 500u);  // not the server's number
  EXPECT_FALSE(f.client->sync_attempt());
  EXPECT_EQ(lines.count("tes_client: Test%DB: Failed to get dump"), 1);
  EXPECT_FALSE(f.client->in_step());
  EXPECT_NE(f.replica.locked_transaction_number(), 500u);
  ASSERT_TRUE(f.client->sync_attempt());
  EXPECT_EQ(lines.count("tes_client: Test%DB: Skipping dump since correct transaction number"), 0);
  EXPECT_EQ(dumps, 3);
  EXPECT_EQ(f.replica.ids(), (std::vector<uint64_t>{10, 11, 12}));
  EXPECT_EQ(f.replica.locked_transaction_number(), 500u);
  EXPECT_TRUE(f.client->in_step());
  // A dump asked for is still taken after a fetch that failed.
  f.client->set_force_dump(true);
  EXPECT_FALSE(f.client->sync_attempt());
  ASSERT_TRUE(f.client->sync_attempt());
  EXPECT_EQ(dumps, 5);
}

TEST(Client, TheReceiverIsHeldAndPlacedBeforeItCallsTheClient) {
  Fixture f;
  f.service.record_calls = true;
  ASSERT_TRUE(f.client->sync());
  EXPECT_EQ(f.service.calls, (std::vector<std::string>{"join", "hold", "position", "listen",
                                                       "position", "release"}));
  f.service.calls.clear();
  f.client->set_force_dump(true);
  ASSERT_TRUE(f.client->sync());  // moved, not listened to again
  EXPECT_EQ(f.service.calls,
            (std::vector<std::string>{"join", "hold", "position", "position", "release"}));
  EXPECT_EQ(f.service.listens, 1);
}

// Sealed with the keys of the authentication the service knows: after it restarts, a
// dump reads only for a client that authenticated since.
struct RestartingService {
  Fixture& f;
  int keys_from = 0;  // the authentication count when the service last restarted
  int unreadable = 0;
  void restart() { keys_from = f.service.authentications; }
  explicit RestartingService(Fixture& fixture) : f(fixture) {
    f.service.dump = [this](VType::Sink& s) {
      if (f.service.authentications > keys_from) {
        ReadGuard held(f.server);
        return write_database_dump(f.server, s);
      }
      if (++unreadable == 5) f.client->close();  // a client that never authenticates again
      return s.put_uint64(f.server.locked_transaction_number()) && s.put_uint32(0xdeadbeef);
    };
  }
};

TEST(Client, ADumpUnreadableWithTheKeysAuthenticatesAgain) {
  // The service restarts twice close together: the client authenticated after the
  // first, and the dump it then fetches is sealed with the second's keys.
  Fixture f;
  RestartingService service(f);
  ASSERT_TRUE(f.client->sync());
  {
    Writer w(f.server);
    f.server.set_transaction_number(900);
  }
  f.service.group.head.transaction_number = 900;
  service.restart();
  f.client->on_failure();
  EXPECT_TRUE(f.client->run_due_resync());
  EXPECT_EQ(service.unreadable, 1);
  EXPECT_EQ(f.service.authentications, 2);
  EXPECT_EQ(f.replica.locked_transaction_number(), 900u);
  EXPECT_TRUE(f.client->in_step());
}

TEST(Client, ANewSessionDuringASyncStartsItOverWithANewHandshake) {
  Fixture f;
  RestartingService service(f);
  ASSERT_TRUE(f.client->sync());
  f.client->on_new_session("s0");  // the first
  {
    Writer w(f.server);
    f.server.set_transaction_number(900);
  }
  f.service.group.head.transaction_number = 900;
  service.restart();
  f.client->on_new_session("s1");
  // The service restarts again while the sync fetches the dump: the receiver's thread
  // announces the new session, and the dump is sealed with the new keys.
  bool restarted = false;
  const std::function<bool(VType::Sink&)> dump = f.service.dump;
  f.service.dump = [&](VType::Sink& s) {
    if (!restarted) {
      restarted = true;
      service.restart();
      f.client->on_new_session("s2");
    }
    return dump(s);
  };
  EXPECT_TRUE(f.client->run_due_resync());
  EXPECT_EQ(service.unreadable, 1);
  EXPECT_EQ(f.service.invalidations, 2);  // once for each new session
  EXPECT_EQ(f.service.authentications, 3);
  EXPECT_EQ(f.replica.locked_transaction_number(), 900u);
  EXPECT_TRUE(f.client->in_step());
  EXPECT_FALSE(f.client->run_due_resync());  // both sessions served
}

// Calls made on a thread of their own, as the receiver's thread makes them.
class ReceiverThread {
 public:
  ~ReceiverThread() {
    for (std::thread& t : threads_) t.join();
  }
  // True when `call` returned within a second.
  bool returns_promptly(std::function<void()> call) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.emplace_back([call = std::move(call), done] {
      call();
      done->store(true);
    });
    for (int i = 0; i < 100 && !done->load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done->load();
  }

 private:
  std::vector<std::thread> threads_;
};

TEST(Client, TheReceiversThreadIsNotKeptWhileTheServiceIsAway) {
  Fixture f;
  ASSERT_TRUE(f.client->sync());
  f.client->on_new_session("s0");
  f.client->set_resync_thread(true);
  f.service.drop_replies.store(1 << 30);  // the service answers nothing for now
  {
    ReceiverThread receiver;
    EXPECT_TRUE(receiver.returns_promptly([&] { f.client->on_failure(); }));
    // The new session that comes while the sync retries is acted on.
    EXPECT_TRUE(receiver.returns_promptly([&] { f.client->on_new_session("s1"); }));
    {
      Writer w(f.server);
      f.server.set_transaction_number(900);
    }
    f.service.group.head.transaction_number = 900;
    f.service.drop_replies.store(0);
  }
  ASSERT_TRUE(f.client->wait_until_settled(VThread::from_seconds(20)));
  EXPECT_TRUE(f.client->in_step());
  EXPECT_EQ(f.replica.locked_transaction_number(), 900u);
  EXPECT_EQ(f.service.invalidations.load(), 1);
}

TEST(Client, ResyncsArePacedAndNoRequestIsLost) {
  VThread::FakeClock clock;
  VThread::TEST_set_clock_source(&clock);
  {
    Fixture f;
    f.client->set_resync_interval(VThread::from_seconds(1));
    ASSERT_TRUE(f.client->sync());
    f.client->on_new_session("s0");
    const VThread::Time started = VThread::now();
    // A flood within the interval: failures, wrong numbers, forged sessions.
    for (int i = 0; i < 1000; ++i) {
      f.client->on_failure();
      f.client->request_resync(false, false);
      if (i == 500) f.client->on_new_session("forged");
    }
    EXPECT_EQ(f.client->resync_due(), started + VThread::from_seconds(1));
    EXPECT_FALSE(f.client->run_due_resync());
    EXPECT_TRUE(f.service.held);
    clock.advance(VThread::from_seconds(1));
    const size_t ops = f.service.operations.size();
    EXPECT_TRUE(f.client->run_due_resync());
    EXPECT_FALSE(f.client->run_due_resync());
    EXPECT_EQ(f.service.operations.size(), ops + 1);  // one sync (the numbers match)
    EXPECT_EQ(f.service.invalidations, 1);            // the session came through
    EXPECT_TRUE(f.client->in_step());
    EXPECT_EQ(f.client->resync_due(), 0);
    // After a quiet interval a request is served at once.
    clock.advance(VThread::from_seconds(5));
    f.client->on_failure();
    EXPECT_TRUE(f.client->run_due_resync());
  }
  VThread::TEST_set_clock_source(nullptr);
}

TEST(Client, ARequestDuringASuccessfulAttemptLeavesItOutOfStep) {
  Fixture f;
  ASSERT_TRUE(f.client->sync());
  {
    Writer w(f.server);
    f.server.set_transaction_number(900);
  }
  f.service.group.head.transaction_number = 900;
  int dumps = 0;
  f.service.dump = [&](VType::Sink& s) {
    if (dumps++ == 0) f.client->on_failure();  // the stream fails while the dump comes
    {
      ReadGuard held(f.server);
      return write_database_dump(f.server, s);
    }
  };
  f.client->on_failure();
  EXPECT_TRUE(f.client->run_due_resync());
  EXPECT_FALSE(f.client->in_step());
  EXPECT_TRUE(f.service.held);
  EXPECT_NE(f.client->resync_due(), 0);
  EXPECT_TRUE(f.client->run_due_resync());
  EXPECT_TRUE(f.client->in_step());
  EXPECT_FALSE(f.service.held);
}

TEST(Client, AfterTheFirstSessionAFailureHandlerDoesNotEndASync) {
  Fixture f(/*with_failure_handler=*/true);
  ASSERT_TRUE(f.client->sync());
  f.client->on_new_session("s0");
  f.service.wrong_schema_replies = 2;
  Lines lines;
  f.client->on_failure();
  EXPECT_TRUE(f.client->run_due_resync());
  EXPECT_EQ(lines.count("tes_client: Test%DB: Sync failed"), 0);
  EXPECT_EQ(lines.count("warning: Test%DB: Wrong schema version - you may need to upgrade"), 2);
  EXPECT_TRUE(f.client->in_step());
  EXPECT_TRUE(f.failures.empty());
}

TEST(Client, ThePositionIsTakenFromTheEndOfADumpWithTablesTheReplicaLacks) {
  Fixture f;
  f.replica.set_dump_has_table_count(true);
  f.service.dump = [&](VType::Sink& s) {
    // The server has a second table; this replica knows only the first.
    s.put_uint64(500);
    s.put_uint32(2);
    // Two copies of one table serve as two tables. The replica reads one and stops, leaving the
    // other's bytes unread, so a position read straight after the known table would come from
    // table data.
    f.server.table.write_dump(s);
    f.server.table.write_dump(s);
    return s.ok();
  };
  const uint32_t unknown = f.replica.unknown_table_count();
  ASSERT_TRUE(f.client->sync());
  EXPECT_EQ(f.replica.ids(), (std::vector<uint64_t>{10, 11, 12}));
  // The announced count of 2 exceeds the replica's one table, which adds one however many tables
  // are extra.
  EXPECT_EQ(f.replica.unknown_table_count(), unknown + 1);
  ASSERT_TRUE(f.service.position.has_value());
  EXPECT_EQ(*f.service.position, f.service.group.position);
}

TEST(Client, LaterSessionsResynchronise) {
  Fixture f;
  ASSERT_TRUE(f.client->sync());
  const size_t ops = f.service.operations.size();
  Lines lines;
  f.client->on_new_session("s1");
  EXPECT_EQ(f.service.operations.size(), ops);
  EXPECT_EQ(f.service.invalidations, 0);
  f.service.group.head.transaction_number = 900;
  f.client->on_new_session("s2");
  EXPECT_TRUE(f.service.held);  // what comes meanwhile waits for the sync
  EXPECT_FALSE(f.client->in_step());
  EXPECT_TRUE(f.client->run_due_resync());
  EXPECT_FALSE(f.service.held);
  EXPECT_TRUE(f.client->in_step());
  EXPECT_EQ(f.service.invalidations, 1);
  EXPECT_EQ(f.service.operations.size(), ops + 2);
  EXPECT_EQ(lines.count("tes_client: Test%DB: New session invalidating finder"), 1);
  EXPECT_EQ(lines.count("tes_client: Test%DB: New session sent new session"), 2);
  EXPECT_EQ(f.service.authentications, 2);
}

TEST(Client, AnAnnouncementRepeatedBeforeTheSyncPlacesTheReceiverIsOne) {
  // The receiver announces the new session at each of its packets until it is placed.
  Fixture f;
  ASSERT_TRUE(f.client->sync());
  f.client->on_new_session("s0");
  Lines lines;
  for (int i = 0; i < 5; ++i) f.client->on_new_session("s1");
  EXPECT_TRUE(f.client->run_due_resync());
  EXPECT_FALSE(f.client->run_due_resync());
  EXPECT_EQ(lines.count("tes_client: Test%DB: New session calling sync"), 1);
  EXPECT_EQ(lines.count("tes_client: Test%DB: New session sent new session"), 1);
  EXPECT_EQ(f.service.invalidations, 1);
  // Once placed, the same text announces a session again.
  f.client->on_new_session("s1");
  EXPECT_TRUE(f.client->run_due_resync());
  EXPECT_EQ(f.service.invalidations, 2);
}

TEST(Client, AFirstAnnouncementOfThePlacedSessionLeavesTheNextToResynchronise) {
  // A packet came between the placing and the callback: the receiver's first announcement
  // names the placed session, and so does its announcement of the sender's next session
  // (the session it is still in until the sync moves it).
  Fixture f;
  ASSERT_TRUE(f.client->sync());
  f.client->on_new_session("s0");  // the first
  Lines lines;
  f.client->on_new_session("s0");
  EXPECT_TRUE(f.client->run_due_resync());
  EXPECT_EQ(lines.count("tes_client: Test%DB: New session calling sync"), 1);
  EXPECT_EQ(f.service.invalidations, 1);
}

TEST(Client, TheReceiversAnnouncementOfNoSessionIsTheFirst) {
  // A new receiver announces its session when the client's callback is added, in zeros
  // when it knows none yet; the first real change of session then resynchronises.
  Fixture f;
  ASSERT_TRUE(f.client->sync());
  ClientSRMCallback callback(*f.client);
  const VIO::InetAddress group(VIO::ipv4(239, 9, 9, 9), VIO::net_port(4096));
  callback.on_new_session(group, std::string(27, '0'));
  EXPECT_EQ(f.service.invalidations, 0);
  callback.on_new_session(group, "s1");
  EXPECT_TRUE(f.client->run_due_resync());
  EXPECT_EQ(f.service.invalidations, 1);
}

// A transaction without a body: the kind and the number.
std::vector<uint8_t> empty_transaction(uint64_t number) {
  std::vector<uint8_t> m = {kTransactionMessage};
  for (int shift = 56; shift >= 0; shift -= 8) m.push_back(static_cast<uint8_t>(number >> shift));
  return m;
}

TEST(Client, AfterTheFirstAnnouncementALateTransactionIsDropped) {
  Fixture f;
  f.service.announce_on_listen = true;
  ASSERT_TRUE(f.client->sync());
  Lines lines;
  const std::vector<uint8_t> late = empty_transaction(499);
  f.client->on_data(late.data(), static_cast<uint32_t>(late.size()));
  EXPECT_EQ(lines.count("tes_client: Test%DB: Discarding old transaction from server expecting "
                        "500 got 499"),
            1);
  EXPECT_TRUE(f.client->in_step());
  EXPECT_FALSE(f.client->run_due_resync());
  const std::vector<uint8_t> next = empty_transaction(500);
  f.client->on_data(next.data(), static_cast<uint32_t>(next.size()));
  EXPECT_EQ(f.replica.locked_transaction_number(), 501u);
}

TEST(Client, EventTablesOnlyTakeTheNumber) {
  ScriptedService service;
  service.group.head.transaction_number = 42;
  Database events;
  Table<TestRow> table(events);
  Client client(events, "Ev%DB", std::make_unique<ScriptedTransport>(service));
  ASSERT_TRUE(client.sync());
  EXPECT_EQ(service.operations, (Ops{kGetGroupOperation, kGetGroupOperation}));
  EXPECT_EQ(events.locked_transaction_number(), 42u);
}

TEST(Client, DestructionClosesTheReceiver) {
  ScriptedService service;
  {
    Rows replica;
    Client client(replica, "X%DB", std::make_unique<ScriptedTransport>(service));
  }
  EXPECT_TRUE(service.closed);
}

// A clock for the whole process on which time runs a hundred times faster than on the
// wall: every sleep lets its time pass on the clock at once and really sleeps a
// hundredth of it. Time passes only through sleeps, so the times the establisher reloads
// at are exact.
class FastClock final : public VThread::ClockSource {
 public:
  static constexpr uint64_t kEpochFileTime = 116444736000000000;
  // The counter is in nanoseconds and file time in units of 100 ns. Both come from ns_, so they
  // move together: a 100 ms sleep adds 1,000,000 here.
  uint64_t file_time() override { return kEpochFileTime + static_cast<uint64_t>(counter()) / 100; }
  int64_t counter_frequency() override { return 1000000000; }
  int64_t counter() override { return ns_.load(); }
  void sleep_ms(uint32_t ms) override {
    sleeps_.fetch_add(1);
    // Advances the clock before the real pause, so the sleeper finds the full time gone when it
    // wakes. For 100 ms it adds 100,000,000 ns, then pauses 1,000 microseconds.
    ns_.fetch_add(static_cast<int64_t>(ms) * 1000000);
    std::this_thread::sleep_for(std::chrono::microseconds(ms * 10));
  }
  int sleeps() const { return sleeps_.load(); }

 private:
  std::atomic<int64_t> ns_{int64_t{1750000000} * 1000000000};
  std::atomic<int> sleeps_{0};
};

// Records when the table was told to reload, by threads other than the test's own.
class ReloadTimes : public Listener<TestRow> {
 public:
  void on_reload() override {
    // A sync called on the test's thread reloads the table too; recording that would put a false
    // first entry in times_. The object must therefore be created on that same thread.
    if (std::this_thread::get_id() == main_) return;
    VThread::ScopedLock hold(mutex_);
    times_.push_back(VThread::now());
  }
  std::vector<VThread::Time> times() {
    VThread::ScopedLock hold(mutex_);
    return times_;
  }

 private:
  const std::thread::id main_ = std::this_thread::get_id();
  VThread::Mutex mutex_;
  std::vector<VThread::Time> times_ GUARDED_BY(mutex_);
};

TEST(Client, TestModeEstablisherAnnouncesReloadsUntilTheClientGoes) {
  auto& period = VConfig::params::database_establish_test;
  port::TempDir dir("establish_");
  const std::string file = dir.path() + "/override";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // ConfigStore reads it.
  std::ofstream(file) << "database_establish_test: 2\n";
  period.resolve_in(VConfig::ConfigStore("", file), false);
  if (period.get() != 2) GTEST_SKIP() << "test mode was resolved off earlier in this process";

  static FastClock clock;  // outlives any thread still leaving a sleep
  VThread::TEST_set_clock_source(&clock);
  {
    Fixture f;
    ReloadTimes reloads;
    f.replica.table.add_listener(&reloads);
    // Taken before sync, so the exact 10 s expected below also requires that sync itself does not
    // sleep on this clock.
    const VThread::Time start = VThread::now();
    ASSERT_TRUE(f.client->sync());
    // 10 s before the first reload, then one about every 2 s (2 s plus a random part
    // below one second, in the waiting's steps of 0.1 s).
    for (int i = 0; i < 2000 && reloads.times().size() < 4; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above pauses in real time and gives up after 2000 times 5 ms, about 10 s. Four
    // reloads need at most 10 + 3 * 3 = 19 s of fast time, near 0.19 s of real time.
    const std::vector<VThread::Time> times = reloads.times();
    ASSERT_GE(times.size(), 4u);
    EXPECT_EQ(times[0] - start, VThread::from_seconds(10));
    for (size_t i = 1; i < times.size(); ++i) {
      EXPECT_GE(times[i] - times[i - 1], VThread::from_seconds(2)) << i;
      EXPECT_LE(times[i] - times[i - 1], VThread::from_seconds(3)) << i;
    }
    EXPECT_EQ(f.replica.ids(), (std::vector<uint64_t>{10, 11, 12}));  // rows untouched

    // Going with the client ends the thread: it sleeps no more and reloads nothing.
    f.client.reset();
    // Read straight after the reset, with no grace: a reload from here on fails the check. A sleep
    // already begun gets 20 ms, far above the 1 ms that a 0.1 s step asks for.
    const size_t reloaded = reloads.times().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a step in flight ends
    const int sleeps = clock.sleeps();
    // A thread still running would pass about 10 s of fast time here, enough for several reloads.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(clock.sleeps(), sleeps);
    EXPECT_EQ(reloads.times().size(), reloaded);
    // The listener is declared after the fixture and dies first, so the table must let go of it
    // here.
    f.replica.table.remove_listener(&reloads);
  }
  {
    // A client that goes during the first wait stops the thread there.
    Fixture f;
    ReloadTimes reloads;
    f.replica.table.add_listener(&reloads);
    ASSERT_TRUE(f.client->sync());
    f.client.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int sleeps = clock.sleeps();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the 10 s
    EXPECT_EQ(clock.sleeps(), sleeps);
    EXPECT_TRUE(reloads.times().empty());
    f.replica.table.remove_listener(&reloads);
  }
  VThread::TEST_set_clock_source(nullptr);
}

}  // namespace
}  // namespace VTES
