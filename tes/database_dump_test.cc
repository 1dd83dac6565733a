/*
 * Round-trips database dumps through memory and checks which tables end up with rows. A source
 * database is filled under a Writer, dumped to a byte vector, sometimes edited or cut short, and
 * loaded into a second database with the same table layout. The two sides must agree on whether a
 * table count is present, since the stream itself does not say. Tables are matched by index alone,
 * so the order in which the fixtures declare them decides which dump each one reads.
 */
#include "vornhalt/tes/database_dump.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "vornhalt/tes/read_guard.h"
#include "vornhalt/tes/table.h"
#include "vornhalt/tes/writer.h"
#include "vornhalt/testing/test_row.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VTES {
namespace {

using testing::TestRow;

// A database whose second table's dump is read and then thrown away.
class Db : public Database {
 public:
  // Call this once the tables exist: the list is a snapshot with one entry per table index, and
  // the reader stops at its end. The guard is released on return, before a load takes its Writer.
  void keep_all_but(uint32_t dropped) {
    ReadGuard held(*this);
    keep_.clear();
    for (uint32_t i = 0; i < table_count(); ++i)
      keep_.push_back(i == dropped ? nullptr : table(i, false));
  }
  BaseTable* const* tables_begin() const override REQUIRES_SHARED(lock()) {
    return keep_.empty() ? Database::tables_begin() : keep_.data();
  }
  // Must choose between the two lists by the same test as tables_begin, or the pair would point
  // into different arrays.
  BaseTable* const* tables_end() const override REQUIRES_SHARED(lock()) {
    return keep_.empty() ? Database::tables_end() : keep_.data() + keep_.size();
  }

 private:
  std::vector<BaseTable*> keep_;
};

// Declaration order matters: a registers before b, giving them the indexes 0 and 1 that fill
// writes to, and db is destroyed last.
struct Replica {
  Db db;
  Table<TestRow> a{db};
  RowStore<TestRow> a_store{a.table_index(), &db};
  Table<TestRow> b{db};
  RowStore<TestRow> b_store{b.table_index(), &db};
  Replica() {
    a.set_store(&a_store);
    b.set_store(&b_store);
  }
  void fill(uint64_t n) {
    Writer w(db);
    for (uint64_t id = 1; id <= n; ++id) {
      w.add_change(std::make_unique<Change<TestRow>>(0, kInsertChange, id), false, false);
      // The offset keeps the two tables' ids apart: fill(5) puts 1 to 5 in table 0 and 101 to 105
      // in table 1.
      w.add_change(std::make_unique<Change<TestRow>>(1, kInsertChange, id + 100), false, false);
    }
    w.commit(false, false);
    db.set_transaction_number(4242);
  }
};

std::vector<uint8_t> dump_of(Replica& r) {
  VType::DynamicMemoryBuffer buffer(64);
  VType::MemorySink sink(&buffer, false);
  Writer w(r.db);
  EXPECT_TRUE(write_database_dump(r.db, sink));
  return {buffer.data(), buffer.data() + buffer.length()};
}

bool load_into(Database& db, std::vector<uint8_t> bytes) {
  // The buffer points into bytes, which is taken by value so that it outlives the read and the
  // caller's vector can be loaded again.
  VType::ExternalMemoryBuffer in(uint32_t(bytes.size()), bytes.data(), uint32_t(bytes.size()),
                                 false);
  VType::MemorySource source(&in, false);
  Writer w(db);
  return read_database_dump(db, source);
}

bool load(Replica& r, std::vector<uint8_t> bytes) { return load_into(r.db, std::move(bytes)); }

TEST(DatabaseDumpTest, RoundTripWithAndWithoutTableCount) {
  for (bool counted : {false, true}) {
    SCOPED_TRACE(counted);
    Replica server;
    server.db.set_dump_has_table_count(counted);
    server.fill(5);
    Replica replica;
    replica.db.set_dump_has_table_count(counted);
    ASSERT_TRUE(load(replica, dump_of(server)));
    EXPECT_EQ(replica.db.locked_transaction_number(), 4242u);
    EXPECT_EQ(replica.a.row_count(), 5u);
    EXPECT_EQ(replica.b.row_count(), 5u);
    EXPECT_NE(replica.b.find(105), nullptr);
  }
}

TEST(DatabaseDumpTest, KeepListDiscardsATableAfterReadingIt) {
  Replica server;
  server.fill(3);
  Replica replica;
  replica.db.keep_all_but(0);
  ASSERT_TRUE(load(replica, dump_of(server)));
  EXPECT_EQ(replica.a.row_count(), 0u);
  EXPECT_EQ(replica.b.row_count(), 3u);  // read past table 0's dump correctly
}

TEST(DatabaseDumpTest, TableCountLimitsAndCountsUnknownTables) {
  Replica server;
  server.db.set_dump_has_table_count(true);
  server.fill(2);
  // The count follows the 8-byte transaction number, high byte first, so it fills bytes 8 to 11
  // and byte 11 alone holds a small count.
  std::vector<uint8_t> bytes = dump_of(server);
  // Announce one table only: the second table is left alone.
  bytes[11] = 1;
  Replica replica;
  replica.db.set_dump_has_table_count(true);
  replica.fill(4);
  ASSERT_TRUE(load(replica, bytes));
  EXPECT_EQ(replica.a.row_count(), 2u);
  EXPECT_EQ(replica.b.row_count(), 4u);
  EXPECT_EQ(replica.db.unknown_table_count(), 0u);
  // More tables than the replica knows: counted once.
  bytes[11] = 3;
  ASSERT_TRUE(load(replica, bytes));
  EXPECT_EQ(replica.db.unknown_table_count(), 1u);
}

// A database whose first table was removed: its slot stays null and has no dump.
struct Gapped {
  Database db;
  std::unique_ptr<Table<TestRow>> gone = std::make_unique<Table<TestRow>>(db);
  Table<TestRow> x{db};
  RowStore<TestRow> x_store{x.table_index(), &db};
  Table<TestRow> y{db};
  RowStore<TestRow> y_store{y.table_index(), &db};
  Gapped() {
    // Reset only after x and y have registered, so they hold indexes 1 and 2 behind the null slot
    // 0.
    gone.reset();
    x.set_store(&x_store);
    y.set_store(&y_store);
    db.set_dump_has_table_count(true);
  }
};

TEST(DatabaseDumpTest, RemovedTableHasNoDumpAndDoesNotCount) {
  Gapped server;
  {
    Writer w(server.db);
    w.add_change(std::make_unique<Change<TestRow>>(1, kInsertChange, 1), false, false);
    w.add_change(std::make_unique<Change<TestRow>>(2, kInsertChange, 2), false, false);
  }
  VType::DynamicMemoryBuffer buffer(64);
  VType::MemorySink sink(&buffer, false);
  {
    Writer w(server.db);
    ASSERT_TRUE(write_database_dump(server.db, sink));
  }
  std::vector<uint8_t> bytes(buffer.data(), buffer.data() + buffer.length());
  ASSERT_EQ(bytes[11], 2);  // the two tables present
  Gapped replica;
  ASSERT_TRUE(load_into(replica.db, bytes));
  EXPECT_EQ(replica.x.row_count(), 1u);
  EXPECT_EQ(replica.y.row_count(), 1u);
  // A count of one is the first table present, not the removed slot.
  bytes[11] = 1;
  Gapped partial;
  // Slot 0 is skipped without counting, x brings the tables read to one, and the loop stops before
  // y.
  ASSERT_TRUE(load_into(partial.db, bytes));
  EXPECT_EQ(partial.x.row_count(), 1u);
  EXPECT_EQ(partial.y.row_count(), 0u);
}

TEST(DatabaseDumpTest, TruncatedDumpFails) {
  Replica server;
  server.db.set_dump_has_table_count(true);
  server.fill(2);
  std::vector<uint8_t> good = dump_of(server);
  // Cuts below 8 fail in the transaction number, 8 to 11 in the count, and later ones in a table's
  // dump. Each needs a fresh replica because a failed load keeps what it has read.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    Replica replica;
    replica.db.set_dump_has_table_count(true);
    EXPECT_FALSE(load(replica, std::vector<uint8_t>(good.begin(), good.begin() + cut)))
        << "cut " << cut;
  }
}

}  // namespace
}  // namespace VTES
