/*
 * Feeds sealed messages, built in memory, to StreamHandler::on_data and checks what each does to a
 * small replica. A Fixture joins a Replica, a key and a handler whose resync callback only records
 * the call; transaction() builds most messages with that key, and feed() hands them over as the
 * receiver would. The tests then compare the outcome with the replica's transaction number, its
 * row ids, the resync count and the lines caught by Lines. A message must carry the number the
 * replica expects before its changes are looked at, so the starting number of 100 matters
 * throughout.
 */
#include "vornhalt/tes/stream_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "vornhalt/auth/cipher_sink.h"
#include "vornhalt/tes/client_messages.h"
#include "vornhalt/tes/database_dump.h"
#include "vornhalt/tes/read_guard.h"
#include "vornhalt/tes/row_store.h"
#include "vornhalt/tes/table.h"
#include "vornhalt/tes/writer.h"
#include "vornhalt/testing/test_row.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/util/monitor.h"
#include "vornhalt/util/monitor_output.h"
#include "vornhalt/util/monitor_registry.h"

namespace VTES {
namespace {

using testing::TestRow;
using Bytes = std::vector<uint8_t>;
using Outcome = StreamHandler::Outcome;

class Lines : public VUtil::MonitorOutput {
 public:
  // Detaches here because the vector and the write_line override are already gone when the base
  // destructor runs.
  ~Lines() override { detach(); }
  // client_note writes nothing while its channel is disabled, so without this no line would be
  // caught.
  Lines() { VUtil::MonitorRegistry::instance().enable("tes_client"); }
  void write_line(std::string_view channel, std::string_view line) override {
    if (channel == "tes_client") lines.emplace_back(line);
  }
  // Matches whole lines only, so the expected text must include the service name and ": " that
  // client_note puts in front.
  bool has(const std::string& text) const {
    for (const std::string& l : lines) {
      if (l == text) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

// Table 0 keeps rows; table 1 exists but is not enabled.
class Replica : public Database {
 public:
  bool table_enabled(uint32_t index) const override { return index != 1; }
  Table<TestRow> table{*this};
  // Must stay below table: members are built in declaration order, and this initialiser reads
  // table's index.
  RowStore<TestRow> store{table.table_index(), this};
  Table<TestRow> disabled{*this};
  Replica() { table.set_store(&store); }
  // Members are destroyed in reverse order, store before table, so the table lets go of the
  // pointer while the store still exists.
  ~Replica() override { table.set_store(nullptr); }
};

// Each call returns the same bytes in a new buffer, so a test can alter its copy to get a key that
// does not match the fixture's.
VAuth::SecureBuffer test_key() {
  VAuth::SecureBuffer key(16);
  for (uint32_t i = 0; i < 16; ++i) key.data()[i] = static_cast<uint8_t>(0xA0 + i);
  return key;
}

// A replica that holds row 1 and expects transaction 100. The handler refers to db, and its
// callbacks reach key, resyncs and forced through this, so a Fixture must not be copied or moved.
struct Fixture {
  static constexpr uint64_t kExpected = 100;
  Replica db;
  VAuth::SecureBuffer key = test_key();
  int resyncs = 0;
  bool forced = false;
  StreamHandler handler{db, "Test%DB",
                        [this] { return VAuth::make_decrypter(VAuth::kCipherAES, key); },
                        [this](bool force) {
                          // Nothing is resynchronised here, so after kResynced the replica still
                          // has its old number and rows.
                          ++resyncs;
                          forced = force;
                        }};
  Fixture() {
    Writer w(db);
    w.add_change(std::make_unique<Change<TestRow>>(0, kInsertChange, 1, TestRow{1, 1}), false,
                 false);
    w.commit(false, false);
    // Set after the commit, so the number is exactly 100 whatever the commit did to it.
    db.set_transaction_number(kExpected);
  }
  Outcome feed(const Bytes& message) {
    return handler.on_data(message.data(), static_cast<uint32_t>(message.size()));
  }
  std::vector<uint64_t> ids() {
    std::vector<uint64_t> out;
    db.store.for_each([&](uint64_t id, const TestRow&) { out.push_back(id); });
    // Sorted so that expected lists need not follow the store's own order.
    std::sort(out.begin(), out.end());
    return out;
  }
};

using ChangeList = std::vector<std::shared_ptr<BaseChange>>;

// The pointer is shared because brace-initialised lists copy their elements, which a unique_ptr
// does not allow.
std::shared_ptr<BaseChange> insert(uint32_t table, uint64_t id) {
  return std::make_shared<Change<TestRow>>(table, kInsertChange, id, TestRow{7, 7});
}

Bytes transaction(uint64_t number, const ChangeList& changes, const VAuth::SecureBuffer& key) {
  std::vector<const BaseChange*> raw;
  for (const auto& c : changes) raw.push_back(c.get());
  VType::DynamicMemoryBuffer buffer(64);
  VType::MemorySink sink(&buffer, false);
  EXPECT_TRUE(
      write_transaction_message(sink, number, VAuth::make_encrypter(VAuth::kCipherAES, key), raw));
  // Two pointers cannot be taken as byte values, so the braces pick the range constructor; the
  // bytes are copied out before buffer is destroyed.
  return {buffer.data(), buffer.data() + buffer.length()};
}

TEST(StreamHandler, TransactionCases) {
  struct Case {
    const char* name;
    uint64_t number;
    ChangeList changes;
    Outcome outcome;
    uint64_t number_after;
    std::vector<uint64_t> ids_after;
    int resyncs;
    std::string line;
  };
  const uint64_t e = Fixture::kExpected;
  // Row 1 is already stored in every case. "refused change" inserts id 1 again, the store refuses
  // it, and row 2, applied just before, is rolled back with it. "bad second change" names table 7,
  // which does not exist, with the same result. A change for table 1 is read but not counted: next
  // to one for table 0 the count is 1 and the transaction commits; alone the count is 0, so it
  // closes, and the number still advances to 101.
  const Case cases[] = {
      {"next",
       e,
       {insert(0, 2)},
       Outcome::kCommitted,
       e + 1,
       {1, 2},
       0,
       "Test%DB: Committing received transaction (change count = 1)"},
      {"old",
       e - 1,
       {insert(0, 2)},
       Outcome::kDiscardedOld,
       e,
       {1},
       0,
       "Test%DB: Discarding old transaction from server expecting 100 got 99"},
      {"wrong",
       e + 1,
       {insert(0, 2)},
       Outcome::kResynced,
       e,
       {1},
       1,
       "Test%DB: Received wrong transaction from server expecting 100 got 101"},
      {"empty",
       e,
       {},
       Outcome::kClosed,
       e + 1,
       {1},
       0,
       "Test%DB: Closing transaction (change count = 0)"},
      {"bad second change",
       e,
       {insert(0, 2), insert(7, 3)},
       Outcome::kRolledBack,
       e,
       {1},
       0,
       "Test%DB: Undecoded transaction received -- rolling back"},
      {"refused change",
       e,
       {insert(0, 2), insert(0, 1)},
       Outcome::kRolledBack,
       e,
       {1},
       0,
       "Test%DB: Received invalid or partial transaction"},
      {"table not enabled",
       e,
       {insert(1, 5), insert(0, 2)},
       Outcome::kCommitted,
       e + 1,
       {1, 2},
       0,
       "Test%DB: Committing received transaction (change count = 1)"},
      {"only a table not enabled",
       e,
       {insert(1, 5)},
       Outcome::kClosed,
       e + 1,
       {1},
       0,
       "Test%DB: Closed received transaction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Lines lines;
    const uint32_t unknown = f.db.unknown_table_count();
    EXPECT_EQ(f.feed(transaction(c.number, c.changes, f.key)), c.outcome);
    EXPECT_EQ(f.db.locked_transaction_number(), c.number_after);
    EXPECT_EQ(f.ids(), c.ids_after);
    EXPECT_EQ(f.resyncs, c.resyncs);
    EXPECT_EQ(f.db.disabled.row_count(), 0u);
    if (!c.line.empty()) {
      EXPECT_TRUE(lines.has(c.line)) << c.line;
    }
    EXPECT_TRUE(lines.has("Test%DB: Received transaction from server"));
    // Only table 7 counts as unknown; table 1 exists and is merely not enabled.
    EXPECT_EQ(f.db.unknown_table_count() - unknown,
              std::string(c.name) == "bad second change" ? 1u : 0u);
  }
}

TEST(StreamHandler, OldNumberRules) {
  const uint64_t e = Fixture::kExpected;
  Fixture near;
  {
    // The block ends before feed, whose writer needs this same lock.
    VThread::ScopedReadWriteLock hold(near.db.lock(), VThread::kExclusive);
    near.db.set_transaction_number(5000);
  }
  // The limit is inclusive: 5000 - 4000 = 1000 is still a late duplicate, while 3999 is 1001
  // behind and resynchronises.
  EXPECT_EQ(near.feed(transaction(4000, {}, near.key)), Outcome::kDiscardedOld);
  Lines lines;
  EXPECT_EQ(near.feed(transaction(3999, {}, near.key)), Outcome::kResynced);
  EXPECT_TRUE(
      lines.has("Test%DB: Received very old transaction from server expecting 5000 got 3999"));
  EXPECT_FALSE(near.forced);

  // After a new session even a slightly old number resynchronises, once.
  Fixture f;
  f.handler.set_session_restarted(true);
  // The handler clears the flag before it compares numbers, so the same message, one behind, is
  // merely dropped the second time.
  EXPECT_EQ(f.feed(transaction(e - 1, {}, f.key)), Outcome::kResynced);
  EXPECT_FALSE(f.handler.session_restarted());
  EXPECT_EQ(f.feed(transaction(e - 1, {}, f.key)), Outcome::kDiscardedOld);
}

// Every message here carries number 100. A rollback leaves the replica's number alone, so each
// damaged body gets past the number check, and the good message still fits at the end.
TEST(StreamHandler, DamagedBodiesRollBack) {
  Fixture f;
  Bytes good = transaction(Fixture::kExpected, {insert(0, 2), insert(0, 3)}, f.key);
  VAuth::SecureBuffer other = test_key();
  other.data()[0] ^= 1;
  // Bytes after the closing false: what a body read with the wrong key may look like.
  Bytes trailing;
  {
    VType::DynamicMemoryBuffer buffer(64);
    VType::MemorySink sink(&buffer, false);
    // Kind and number are written in the clear, since the handler reads both before it starts
    // decrypting.
    sink.put_uint8(kTransactionMessage);
    sink.put_uint64(Fixture::kExpected);
    VAuth::CipherSink body(sink, VAuth::make_encrypter(VAuth::kCipherAES, f.key));
    body.put_bool(false);
    body.put_uint8(7);
    ASSERT_TRUE(body.finish());
    trailing.assign(buffer.data(), buffer.data() + buffer.length());
  }
  const Bytes damaged[] = {
      Bytes(good.begin(), good.end() - 16),                    // last block cut off
      Bytes(good.begin(), good.end() - 3),                     // not a whole block
      transaction(Fixture::kExpected, {insert(0, 2)}, other),  // wrong key
      trailing,
  };
  for (const Bytes& m : damaged) {
    const Outcome o = f.feed(m);
    EXPECT_TRUE(o == Outcome::kRolledBack) << static_cast<int>(o);
    EXPECT_EQ(f.db.locked_transaction_number(), Fixture::kExpected);
    EXPECT_EQ(f.ids(), std::vector<uint64_t>{1});
  }
  EXPECT_EQ(f.feed(good), Outcome::kCommitted);
  EXPECT_EQ(f.ids(), (std::vector<uint64_t>{1, 2, 3}));
}

TEST(StreamHandler, OtherKindsAndShortMessagesAreIgnored) {
  Fixture f;
  Lines lines;
  // In turn: an unknown kind; no byte at all, which leaves kind at its preset 0xFF; a transaction
  // whose number has only three of its eight bytes; and 0xFF itself.
  const Bytes messages[] = {{2, 0, 0}, {}, {0, 0, 0, 0}, {0xFF}};
  for (const Bytes& m : messages) EXPECT_EQ(f.feed(m), Outcome::kIgnored);
  EXPECT_TRUE(lines.has("Test%DB: Ignoring unknown message from server"));
  EXPECT_EQ(f.db.locked_transaction_number(), Fixture::kExpected);
  // The number alone, without a body, is an empty transaction.
  Bytes bare(9, 0);
  // One kind byte, 0 for a transaction, then eight number bytes with the lowest last, so 100 fits
  // in the final byte.
  bare[8] = static_cast<uint8_t>(Fixture::kExpected);
  EXPECT_EQ(f.feed(bare), Outcome::kClosed);
  EXPECT_EQ(f.db.locked_transaction_number(), Fixture::kExpected + 1);
}

TEST(StreamHandler, EstablishReloadsAndABrokenOneResyncs) {
  Replica server;
  {
    Writer w(server);
    for (uint64_t id : {4, 5, 6})
      w.add_change(std::make_unique<Change<TestRow>>(0, kInsertChange, id, TestRow{9, 9}), false,
                   false);
    w.commit(false, false);
    server.set_transaction_number(777);
  }
  Fixture f;
  f.handler.set_session_restarted(true);
  VType::DynamicMemoryBuffer buffer(64);
  {
    VType::MemorySink sink(&buffer, false);
    ASSERT_TRUE(write_establish_message(sink, VAuth::make_encrypter(VAuth::kCipherAES, f.key),
                                        [&](VType::Sink& s) {
                                          // The guard is held while the dump is written, so rows
                                          // and number belong to the same state.
                                          ReadGuard held(server);
                                          return write_database_dump(server, s);
                                        }));
  }
  const Bytes message(buffer.data(), buffer.data() + buffer.length());
  Lines lines;
  EXPECT_EQ(f.feed(message), Outcome::kEstablished);
  EXPECT_EQ(f.db.locked_transaction_number(), 777u);
  // Row 1 is gone because reading a dump clears the store first.
  EXPECT_EQ(f.ids(), (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_FALSE(f.handler.session_restarted());
  EXPECT_TRUE(lines.has("Test%DB: Database has old transaction 100"));
  EXPECT_TRUE(lines.has("Test%DB: Database now has transaction 777"));
  EXPECT_EQ(f.resyncs, 0);

  // The cut dump makes the handler take a random number and ask for a forced dump, as its tables
  // may hold only part of the rows.
  EXPECT_EQ(f.feed(Bytes(message.begin(), message.end() - 16)), Outcome::kEstablishFailed);
  EXPECT_EQ(f.resyncs, 1);
  EXPECT_TRUE(f.forced);
  EXPECT_NE(f.db.locked_transaction_number(), 777u);  // not taken for a replica in step
}

}  // namespace
}  // namespace VTES
