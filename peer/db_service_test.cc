#include "vornhalt/peer/db_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "vornhalt/auth/random.h"
#include "vornhalt/peer/memory_loop.h"
#include "vornhalt/tes/client.h"
#include "vornhalt/tes/internal/db_schema.h"
#include "vornhalt/tes/internal/inheritance_request.h"
#include "vornhalt/tes/read_guard.h"
#include "vornhalt/testing/temp_dir.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VPeer {
namespace {

using Rows = std::map<uint64_t, DbService::Pair>;

VAuth::SecureBuffer random_key() {
  VAuth::SecureBuffer key(16);
  VAuth::random_bytes(key.data(), 16);
  return key;
}

struct Fixture {
  explicit Fixture(uint64_t rows = 100, std::string file = "") {
    DbServiceOptions options;
    options.generated_rows = rows;
    options.rows_file = std::move(file);
    options.group.bytes = {239, 1, 1, 1, 0x20, 0x00};
    service = std::make_unique<DbService>(options, key, *loop);
    loop->service = service.get();
    client = std::make_unique<VTES::Client>(replica.database(), "VTESInternal%DB",
                                            std::unique_ptr<VTES::ClientTransport>(loop));
  }
  ~Fixture() { client.reset(); }

  Rows replica_rows() {
    Rows out;
    VTES::ReadGuard guard(replica.database());
    replica.cache()->store.for_each([&](uint64_t id, const VTESInternal::Inherits& row) {
      out[id] = {std::string(row.first.view()), std::string(row.second.view())};
    });
    return out;
  }
  // The replica's content at its number is the service's at that number, and the
  // service's latest; the rows walked on both sides agree with that, and with the
  // checksums each side keeps.
  void expect_in_step() {
    VTES::DatabaseState state;
    {
      VTES::ReadGuard guard(replica.database());
      state = replica.database().state();
    }
    EXPECT_EQ(state.transaction_number, service->transaction_number());
    const std::optional<ContentAt> then = service->content_at(state.transaction_number);
    ASSERT_TRUE(then.has_value()) << state.transaction_number;
    EXPECT_EQ(state.content_checksum, then->checksum);
    const Rows rows = service->rows();
    EXPECT_EQ(replica_rows(), rows);
    EXPECT_EQ(DbService::content_checksum(rows), then->checksum);
    EXPECT_EQ(replica.cache()->_pair_idx.size(), rows.size());
  }

  VAuth::SecureBuffer key = random_key();
  Loop* loop = new Loop(key);
  std::unique_ptr<DbService> service;
  VTESInternal::DB::CacheSchema replica;
  std::unique_ptr<VTES::Client> client;
};

TEST(DbService, SyncThenFollowTheStream) {
  Fixture f(1000);
  ASSERT_TRUE(f.client->sync());
  f.loop->pump(*f.client);
  f.expect_in_step();
  EXPECT_EQ(f.service->control("commit 5 3"), "ok");
  EXPECT_EQ(f.service->control("insert Extra::A Gen::C7"), "ok");
  EXPECT_EQ(f.service->control("erase 3"), "ok");
  EXPECT_EQ(f.service->control("erase 3"), "no such row");
  EXPECT_EQ(f.service->control("insert Gen::C0 Gen::C7"), "refused: cycle");
  f.loop->pump(*f.client);
  f.expect_in_step();
  EXPECT_EQ(f.service->rows().size(), 1000u + 15 + 1 - 1);
}

// The service remembers its content at each of its last kChecksumHistory numbers: a
// replica behind it compares with what the service had at the replica's number.
TEST(DbService, AnswersItsChecksumAtAPastTransactionNumber) {
  Fixture f(30);
  const ContentAt start = f.service->content();
  EXPECT_EQ(f.service->control("checksum"), start.text());
  EXPECT_EQ(f.service->control("commit 3 2"), "ok");
  EXPECT_EQ(f.service->control("erase 4"), "ok");
  const ContentAt now = f.service->content();
  EXPECT_EQ(now.transaction_number, start.transaction_number + 4);
  EXPECT_EQ(now.rows, start.rows + 6 - 1);
  EXPECT_NE(now.checksum, start.checksum);
  EXPECT_EQ(f.service->content_at(start.transaction_number), start);
  const std::string at = "checksum_at " + std::to_string(start.transaction_number);
  EXPECT_EQ(f.service->control(at), start.text());
  EXPECT_EQ(f.service->control("checksum_at " + std::to_string(now.transaction_number + 1)),
            "unknown " + std::to_string(now.transaction_number + 1));
  EXPECT_EQ(f.service->control("checksum_at x"), "usage: checksum_at N");

  // A replica synchronised now holds the same content.
  ASSERT_TRUE(f.client->sync());
  EXPECT_EQ(f.replica.database().locked_state().content_checksum, now.checksum);

  // A restart is a new state at a new number; what came before is still known.
  EXPECT_EQ(f.service->control("restart-service 5"), "ok");
  EXPECT_EQ(f.service->content_at(now.transaction_number), now);
  EXPECT_EQ(f.service->content().rows, 5u);

  // Only the last kChecksumHistory numbers are kept.
  EXPECT_EQ(f.service->control("commit " + std::to_string(kChecksumHistory) + " 1"), "ok");
  EXPECT_FALSE(f.service->content_at(now.transaction_number).has_value());
  EXPECT_EQ(f.service->content_at(f.service->transaction_number() - kChecksumHistory + 1)
                .value_or(ContentAt{})
                .rows,
            5u + 1);
  EXPECT_FALSE(
      f.service->content_at(f.service->transaction_number() - kChecksumHistory).has_value());
}

TEST(DbService, AssertInheritanceStoresOrRefusesCycles) {
  Fixture f(7);  // C0 <- C1, C2; C1 <- C3, C4; C2 <- C5, C6
  ASSERT_TRUE(f.client->sync());
  auto ask = [&](std::vector<DbService::Pair> pairs) {
    VTESInternal::PairSet set;
    for (auto& [a, b] : pairs) set.insert({VBase::intern(a), VBase::intern(b)});
    VType::DynamicMemoryBuffer request(1024);
    {
      VType::MemorySink sink(&request, false);
      VTESInternal::write_assert_inheritance_request(sink, set);
    }
    auto reply = f.client->invoke(request, false, VTES::kUpdateKey, VTES::kUpdateOperation);
    return VTES::read_update_reply(reply.get());
  };
  struct Case {
    std::vector<DbService::Pair> pairs;
    bool stored;
  };
  const Case cases[] = {
      {{{"Gen::C0", "Gen::C6"}}, false},                          // closes a path
      {{{"X", "Y"}, {"Y", "Gen::C3"}, {"Gen::C3", "X"}}, false},  // cycle among new pairs
      {{{"Z", "Z"}}, false},                                      // a class deriving from itself
      {{{"X", "Y"}, {"Y", "Gen::C3"}}, true},
      {{{"X", "Y"}}, true},                                      // already held
      {{{"Gen::C1", "X"}}, false},                               // through the new pairs
      {{{"Gen::C6", "Gen::C3"}, {"Gen::C5", "Gen::C3"}}, true},  // diamonds are fine
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask(c.pairs), c.stored) << c.pairs[0].first << " " << c.pairs[0].second;
    f.loop->pump(*f.client);
    f.expect_in_step();
  }
  EXPECT_EQ(f.service->rows().size(), 7u + 4);
}

// An update needs a session with the update right; reading does not.
TEST(DbService, UpdatesNeedTheUpdatePermission) {
  Fixture f(3);
  VTESInternal::PairSet set;
  set.insert({VBase::intern("New::A"), VBase::intern("Gen::C1")});
  VType::DynamicMemoryBuffer request(1024);
  {
    VType::MemorySink sink(&request, false);
    VTESInternal::write_assert_inheritance_request(sink, set);
  }
  auto run = [&](int32_t operation, int32_t permission) {
    VType::MemorySource in(&request, false);
    return f.service->handle(operation, in, permission);
  };
  for (int32_t permission : {0, kReadPermission}) {
    EXPECT_FALSE(run(VTES::kUpdateOperation, permission).has_value()) << permission;
    EXPECT_TRUE(run(VTES::kGetGroupOperation, permission).has_value()) << permission;
  }
  EXPECT_EQ(f.service->rows().size(), 3u);
  EXPECT_EQ(run(VTES::kUpdateOperation, kUpdatePermission), (Bytes{1}));
  EXPECT_EQ(f.service->rows().size(), 4u);
}

TEST(DbService, LostMessagesAndRestartsResynchronise) {
  Fixture f(50);
  ASSERT_TRUE(f.client->sync());
  f.loop->pump(*f.client);

  // A lost transaction: the next one has the wrong number.
  f.service->control("commit 1 2");
  f.loop->events.clear();
  f.service->control("commit 2 2");
  f.loop->pump(*f.client);
  f.expect_in_step();

  // Session restart mid-stream, with messages of the old session lost.
  f.service->control("commit 3 1");
  f.loop->events.pop_back();
  EXPECT_EQ(f.service->control("restart-session"), "ok");
  f.loop->pump(*f.client);
  f.expect_in_step();

  // The service restarts with another state.
  f.service->control("commit 2 1");
  EXPECT_EQ(f.service->control("restart-service 20"), "ok");
  f.loop->pump(*f.client);
  f.expect_in_step();
  EXPECT_EQ(f.replica_rows().size(), 20u);

  // An establish message alone reloads.
  f.service->control("commit 1 1");
  f.loop->events.clear();
  f.service->control("establish");
  f.loop->pump(*f.client);
  f.expect_in_step();
}

TEST(DbService, AReaderWalksThePairIndexWhileTheStreamIsApplied) {
  Fixture f(200);
  ASSERT_TRUE(f.client->sync());
  f.loop->pump(*f.client);
  for (int t = 0; t < 200; ++t) f.service->control("commit 1 5");
  std::atomic<bool> stop{false};
  std::atomic<int> walks{0};
  std::thread reader([&] {
    while (!stop.load()) {
      VTES::ReadGuard guard(f.replica.database());
      // A walk sees a whole number of transactions: 200 rows and 5 per transaction.
      uint64_t n = 0;
      for (auto c = f.replica.cache()->_pair_idx.cursor_all(); !c->at_end(); c->next()) ++n;
      EXPECT_EQ((n - 200) % 5, 0u);
      walks.fetch_add(1);
    }
  });
  while (walks.load() == 0) std::this_thread::yield();
  f.loop->pump(*f.client);
  stop.store(true);
  reader.join();
  f.expect_in_step();
}

// The steady stream: paced to its rate, bounded by its duration, the table held at its
// window once the stream's rows reach it, and ended at once by "stream stop".
TEST(DbService, StreamsAtARateWithinAWindow) {
  Fixture f(30);
  ASSERT_TRUE(f.client->sync());
  f.loop->pump(*f.client);
  const uint64_t first = f.service->transaction_number();
  // A number of "stream status", after its name.
  auto field = [&](const std::string& name) {
    std::istringstream words(f.service->control("stream status"));
    std::string word;
    uint64_t value = 0;
    while (words >> word) {
      if (word == name) words >> value;
    }
    return value;
  };
  auto wait_until_done = [&] {
    for (int i = 0; i < 500 && field("running") == 1; ++i)
      VThread::sleep(VThread::from_seconds(0.01));
    // Joins the stream's thread, so the loop's queue is ours again.
    EXPECT_EQ(f.service->control("stream stop"), "ok");
  };
  // 2,000 per second for 0.2 s: 400 transactions of 4 changes, no more, in about 0.2 s.
  // The last is due half a millisecond before the end, so a thread woken late on a busy
  // machine may miss the last few: those count as behind.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.service->control("stream 2000 4 0.2 50"), "ok");
  wait_until_done();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 0.19);
  const uint64_t sent = field("committed");
  EXPECT_LE(sent, 400u);
  EXPECT_GE(sent, 200u);
  EXPECT_EQ(sent + field("behind"), 400u);
  EXPECT_EQ(field("transaction"), first + sent);
  // Inserts until the stream holds 50 of its rows, then two erases and two inserts each.
  EXPECT_GE(f.service->rows().size(), 30u + 50);
  EXPECT_LE(f.service->rows().size(), 30u + 50 + 4);
  EXPECT_EQ(f.loop->events.size(), sent);
  f.loop->pump(*f.client);
  f.expect_in_step();

  // A long stream ends at "stream stop". The oldest of the stream's rows went meanwhile
  // by a command: the stream erases the next ones instead.
  const uint64_t oldest = f.service->rows().upper_bound(30)->first;
  EXPECT_EQ(f.service->control("erase " + std::to_string(oldest)), "ok");
  EXPECT_EQ(f.service->control("stream 100 4 600 10"), "ok");
  while (field("committed") < 3) VThread::sleep(VThread::from_seconds(0.001));
  EXPECT_EQ(f.service->control("stream stop"), "ok");
  EXPECT_EQ(field("running"), 0u);
  const uint64_t committed = field("committed");
  VThread::sleep(VThread::from_seconds(0.05));
  EXPECT_EQ(field("committed"), committed);
  f.loop->pump(*f.client);
  f.expect_in_step();

  for (const char* bad : {"stream", "stream 0 4 1", "stream 100 0 1", "stream 100 4 0",
                          "stream 100 4 601", "stream 2000000 4 1", "stream fast 4 1"})
    EXPECT_EQ(f.service->control(bad).rfind("usage: stream", 0), 0u) << bad;
}

TEST(DbService, RowsFromAFile) {
  port::TempDir dir("db_service_rows_");  // of its own: suites may run side by side
  const std::string path = dir.path() + "/rows.txt";
  {
    std::ofstream out(path);
    out << "# derived base\nA VBase::Object\n\nB A\nC B\n";
  }
  Fixture f(0, path);
  EXPECT_TRUE(f.service->loaded());
  ASSERT_TRUE(f.client->sync());
  f.expect_in_step();
  EXPECT_EQ(f.service->rows().size(), 3u);
  {
    std::ofstream out(path);
    out << "A B\nB A\n";
  }
  Fixture cyclic(0, path);
  EXPECT_FALSE(cyclic.service->loaded());
  EXPECT_TRUE(cyclic.service->rows().empty());
}

TEST(DbService, BadRequestsGetNoReply) {
  Fixture f(3);
  const std::vector<Bytes> requests = {
      {},
      {0, 3, 'a', 'b', 0},  // another method
      {0x01, 0x02},         // name longer than 256
  };
  for (const Bytes& r : requests) {
    Bytes copy = r;
    VType::ExternalMemoryBuffer b(static_cast<uint32_t>(copy.size()), copy.data(),
                                  static_cast<uint32_t>(copy.size()), false);
    VType::MemorySource in(&b, false);
    EXPECT_FALSE(f.service->handle(VTES::kUpdateOperation, in, kUpdatePermission).has_value());
  }
  VType::DynamicMemoryBuffer empty(4);
  VType::MemorySource in(&empty, false);
  EXPECT_FALSE(f.service->handle(9, in, kUpdatePermission).has_value());
}

}  // namespace
}  // namespace VPeer
