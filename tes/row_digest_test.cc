#include "vornhalt/tes/row_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "vornhalt/port/testing/test_row.h"
#include "vornhalt/tes/change.h"
#include "vornhalt/tes/database.h"
#include "vornhalt/tes/database_dump.h"
#include "vornhalt/tes/index.h"
#include "vornhalt/tes/read_guard.h"
#include "vornhalt/tes/table.h"
#include "vornhalt/tes/writer.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VTES {
namespace {

uint64_t checksum_of(Database& db) {
  ReadGuard held(db);
  return db.content_checksum();
}

DatabaseState state_of(Database& db) {
  ReadGuard held(db);
  return db.state();
}

using testing::TestRow;

// Every byte of the wire form counts, at every length (the 16-byte steps and each size
// of tail), and so do the id and the length itself (a trailing zero byte is not
// nothing).
TEST(RowDigestTest, EveryByteTheIdAndTheLengthCount) {
  std::mt19937_64 rng(5);
  std::set<uint64_t> seen;
  size_t made = 0;
  auto add = [&](uint64_t digest) {
    seen.insert(digest);
    ++made;
  };
  for (size_t length = 0; length <= 70; ++length) {
    std::vector<uint8_t> bytes(length);
    for (auto& b : bytes) b = uint8_t(rng());
    add(row_digest(1, bytes.data(), length));
    add(row_digest(2, bytes.data(), length));
    for (size_t at = 0; at < length; ++at) {
      for (uint8_t flip : {uint8_t(1), uint8_t(0x80)}) {
        std::vector<uint8_t> changed = bytes;
        changed[at] ^= flip;
        add(row_digest(1, changed.data(), length));
      }
    }
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    add(row_digest(1, longer.data(), longer.size()));
  }
  EXPECT_EQ(seen.size(), made);
}

// Fed in pieces of any size, in any mix of bytes and 16-bit values, a digest is that of
// the bytes in order.
TEST(RowDigestTest, PiecesMakeTheSameDigestAsTheWholeBytes) {
  std::mt19937_64 rng(8);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> bytes(rng() % 90);
    for (auto& b : bytes) b = uint8_t(rng());
    RowDigest pieces(round);
    for (size_t at = 0; at < bytes.size();) {
      const size_t n = std::min<size_t>(bytes.size() - at, rng() % 20);
      if (n == 2 && rng() % 2 == 0) {
        pieces.add_uint16(uint16_t(bytes[at] << 8 | bytes[at + 1]));
      } else {
        pieces.add_bytes(bytes.data() + at, n);
      }
      at += n;
    }
    ASSERT_EQ(pieces.finish(), row_digest(round, bytes.data(), bytes.size())) << round;
  }
}

// A table of rows with an index, changed at random through writers (committed, rolled
// back with and without notification, applied quietly), reloaded from a dump and
// cleared: its kept checksum always equals one computed afresh from its rows, and a
// replica holding the same rows, however they came, has the same database checksum.
struct Replica {
  struct ByKey {
    using Row = TestRow;
    using Fields = std::tuple<uint32_t>;
    static Fields fields(const Row& row) { return {row.key}; }
  };
  Database db;
  Table<TestRow> table{db};
  RowStore<TestRow> store{table.table_index(), &db};
  Index<ByKey> index{store};
  Replica() {
    table.set_store(&store);
    table.add_listener(&index);
  }
  uint64_t fresh() const {
    uint64_t sum = 0;
    store.for_each([&](uint64_t id, const TestRow& row) { sum += row_digest(id, row); });
    return sum;
  }
};

TEST(RowDigestTest, TheKeptChecksumEqualsAFreshComputationAfterRandomChanges) {
  Replica r;
  std::mt19937 rng(23);
  std::map<uint64_t, TestRow> rows;  // what the table must hold
  for (int transaction = 0; transaction < 400; ++transaction) {
    Writer w(r.db);
    std::map<uint64_t, TestRow> after = rows;
    const bool notify = rng() % 4 != 0;
    for (int k = 0; k < 8; ++k) {
      const uint64_t id = 1 + rng() % 60;
      const TestRow row{uint32_t(rng() % 5), uint32_t(rng())};
      auto it = after.find(id);
      const uint32_t kind = it == after.end() ? uint32_t{kInsertChange} : 1 + uint32_t(rng() % 2);
      auto change = std::make_unique<Change<TestRow>>(r.table.table_index(), kind, id, row);
      ASSERT_EQ(w.add_change(std::move(change), notify, false), Writer::kApplied);
      if (kind == kEraseChange) {
        after.erase(it);
      } else {
        after[id] = row;
      }
    }
    if (rng() % 5 == 0) {
      w.rollback(rng() % 2 == 0);
    } else {
      w.commit(notify, false);
      rows = after;
    }
    ASSERT_EQ(r.store.checksum(), r.fresh()) << transaction;
  }
  ASSERT_EQ(r.store.size(), rows.size());

  // The same rows inserted in another order, and read from a dump of the first.
  Replica other;
  {
    Writer w(other.db);
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      ASSERT_EQ(
          w.add_change(std::make_unique<Change<TestRow>>(0, kInsertChange, it->first, it->second),
                       true, false),
          Writer::kApplied);
    }
  }
  EXPECT_EQ(checksum_of(other.db), checksum_of(r.db));
  VType::DynamicMemoryBuffer dump(256);
  {
    VType::MemorySink sink(&dump, false);
    ReadGuard held(r.db);
    ASSERT_TRUE(write_database_dump(r.db, sink));
  }
  Replica loaded;
  {
    Writer w(loaded.db);
    VType::MemorySource source(&dump, false);
    ASSERT_TRUE(read_database_dump(loaded.db, source));
    w.notify_reloaded(false);
  }
  EXPECT_EQ(loaded.store.checksum(), loaded.fresh());
  EXPECT_EQ(state_of(loaded.db), state_of(r.db));

  // A row changed anywhere changes it; clearing the rows empties it.
  {
    Writer w(loaded.db);
    const auto& [id, row] = *rows.begin();
    ASSERT_EQ(w.add_change(std::make_unique<Change<TestRow>>(0, kUpdateChange, id,
                                                             TestRow{row.key, row.value + 1}),
                           true, false),
              Writer::kApplied);
  }
  EXPECT_NE(checksum_of(loaded.db), checksum_of(r.db));
  loaded.table.clear_rows();
  EXPECT_EQ(loaded.store.checksum(), 0u);
  EXPECT_EQ(checksum_of(loaded.db), 0u);
}

// The database's checksum tells which table holds a row; a table without rows, and an
// event table, add nothing.
TEST(RowDigestTest, TheDatabaseChecksumMixesEachTableWithItsIndex) {
  struct TwoTables {
    Database db;
    Table<TestRow> first{db};
    Table<TestRow> second{db};
    Table<TestRow> events{db};
    RowStore<TestRow> first_store{0, &db}, second_store{1, &db};
    TwoTables() {
      first.set_store(&first_store);
      second.set_store(&second_store);
    }
    void insert(Table<TestRow>& table, uint64_t id, TestRow row) {
      Change<TestRow> change(table.table_index(), kInsertChange, id, row);
      ASSERT_TRUE(table.apply_change(change, true, false));
    }
  };
  TwoTables a, b, c;
  EXPECT_EQ(checksum_of(a.db), 0u);
  a.insert(a.first, 1, {1, 1});
  a.insert(a.events, 9, {9, 9});
  b.insert(b.first, 1, {1, 1});
  c.insert(c.second, 1, {1, 1});
  EXPECT_EQ(checksum_of(a.db), checksum_of(b.db));
  EXPECT_NE(checksum_of(a.db), checksum_of(c.db));
  EXPECT_EQ(a.events.content_checksum(), 0u);
  EXPECT_EQ(checksum_of(a.db), table_checksum_part(0, row_digest(1, TestRow{1, 1})));
}

}  // namespace
}  // namespace VTES
