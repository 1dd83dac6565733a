/*
 * Checks how a table applies changes, loads and writes dumps, and leaves its database. Most tests
 * build a Fixture, push changes through apply, and compare the answer with the store's version and
 * max id and with the calls the listener logged. The wire tests write through a sink into a memory
 * buffer, compare or damage the bytes, and read them back through a source into a second table or
 * change. The last test follows the database's table slots while a table is destroyed.
 */
#include "vornhalt/tes/table.h"

#include <gtest/gtest.h>

#include <vector>

#include "vornhalt/tes/change.h"
#include "vornhalt/tes/database.h"
#include "vornhalt/tes/database_dump.h"
#include "vornhalt/tes/read_guard.h"
#include "vornhalt/testing/test_row.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VTES {
namespace {

using testing::TestRow;
using Row = TestRow;

// Keeps calls in order of arrival. An update records only its first row argument, and a reload is
// logged with id 0 and a default row, since it concerns no single row.
class RecordingListener : public Listener<Row> {
 public:
  void on_insert(uint64_t id, const Row& row) override { calls.push_back({'i', id, row}); }
  void on_erase(uint64_t id, const Row& row) override { calls.push_back({'e', id, row}); }
  void on_update(uint64_t id, const Row& row, const Row&) override {
    calls.push_back({'u', id, row});
  }
  void on_reload() override { calls.push_back({'r', 0, Row()}); }
  struct Call {
    char what;
    uint64_t id;
    Row row;
  };
  std::vector<Call> calls;
};

// Overrides the insert and existing-row questions only, so erases and updates pass through the
// base's true. allow_existing is the answer validate_all depends on.
class RefuseKey : public Validator<Row> {
 public:
  explicit RefuseKey(uint32_t key) : key_(key) {}
  bool allow_insert(uint64_t, const Row& row) override { return row.key != key_; }
  bool allow_existing(uint64_t, const Row& row) override { return row.key != key_; }

 private:
  uint32_t key_;
};

// Member order matters: the table needs db, and the store needs the index the table was given.
// Destruction runs the other way, so the database goes last.
struct Fixture {
  Database db;
  Table<Row> table{db};
  RowStore<Row> store{table.table_index(), &db};
  RecordingListener listener;
  Fixture() {
    table.set_store(&store);
    table.add_listener(&listener);
  }
  // Notification is always on, so every accepted change must show up in listener.calls. Passing
  // check as false skips the validators but not the store's own refusals.
  bool apply(uint32_t kind, uint64_t id, Row row = {}, Row old_row = {}, bool check = true) {
    Change<Row> change(table.table_index(), kind, id, row, old_row);
    return table.apply_change(change, true, check);
  }
};

std::vector<uint8_t> bytes_of(const VType::MemoryBuffer& b) {
  return {b.data(), b.data() + b.length()};
}

TEST(TableTest, StoreResultsVersionAndMaxId) {
  Fixture f;
  struct Step {
    uint32_t kind;
    uint64_t id;
    bool ok;
    uint32_t version;
    uint64_t max_id;
  };
  // The bound for max_id: an insert at 2^62 is stored and steps the version but leaves max_id at
  // 5, while 2^62 - 1 raises it.
  const uint64_t big = uint64_t{1} << 62;
  // The steps share one table, so each expectation builds on the steps before it. A refused step
  // changes neither version nor max_id, and erasing the highest tracked id does not lower max_id.
  const Step steps[] = {
      {kInsertChange, 5, true, 1, 5},
      {kInsertChange, 5, false, 1, 5},  // duplicate
      {kInsertChange, 3, true, 2, 5},
      {kInsertChange, big, true, 3, 5},  // not tracked
      {kInsertChange, big - 1, true, 4, big - 1},
      {kEraseChange, 7, false, 4, big - 1},
      {kUpdateChange, 7, false, 4, big - 1},
      {kUpdateChange, 3, true, 5, big - 1},
      {kEraseChange, big - 1, true, 6, big - 1},
      {9, 3, false, 6, big - 1},  // unknown kind
  };
  size_t listener_calls = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "kind " << s.kind << " id " << s.id);
    EXPECT_EQ(f.apply(s.kind, s.id, {1, 2}), s.ok);
    EXPECT_EQ(f.store.version(), s.version);
    EXPECT_EQ(f.store.max_id(), s.max_id);
    if (s.ok) ++listener_calls;
    EXPECT_EQ(f.listener.calls.size(), listener_calls);
  }
  // Four inserts succeed (5, 3, 2^62 and 2^62 - 1) and one erase does, which leaves three rows.
  EXPECT_EQ(f.table.row_count(), 3u);
  EXPECT_EQ(f.table.find(3)->key, 1u);
}

TEST(TableTest, ValidatorsRefuseAndAreSkippedWithoutCheck) {
  Fixture f;
  RefuseKey refuse(7);
  f.table.add_validator(&refuse);
  EXPECT_FALSE(f.apply(kInsertChange, 1, {7, 0}));
  EXPECT_EQ(f.table.refused_by(), &refuse);
  EXPECT_EQ(f.table.row_count(), 0u);
  EXPECT_TRUE(f.apply(kInsertChange, 2, {8, 0}));
  // An accepted change clears the refusal left by the one before it.
  EXPECT_EQ(f.table.refused_by(), nullptr);
  // Brings key 7 in unchecked, so that validate_all has a stored row to refuse.
  EXPECT_TRUE(f.apply(kInsertChange, 1, {7, 0}, {}, /*check=*/false));
  EXPECT_FALSE(f.table.validate_all());
  EXPECT_EQ(f.table.refused_by(), &refuse);
}

TEST(TableTest, EventTableAcceptsAndNotifies) {
  Database db;
  Table<Row> table(db);
  RecordingListener listener;
  table.add_listener(&listener);
  EXPECT_TRUE(table.is_event_table());
  // Id 42 was never inserted. With no store set there is nothing to look it up in, so the erase is
  // accepted and only passed on to the listener.
  Change<Row> erase(0, kEraseChange, 42);
  EXPECT_TRUE(table.apply_change(erase, true, true));
  EXPECT_EQ(listener.calls.size(), 1u);
  EXPECT_EQ(table.row_count(), 0u);
  // Validators still refuse changes; with no rows, validate_all passes and clears the
  // last refusal.
  RefuseKey refuse(7);
  table.add_validator(&refuse);
  Change<Row> refused(0, kInsertChange, 1, {7, 0});
  EXPECT_FALSE(table.apply_change(refused, true, true));
  EXPECT_EQ(table.refused_by(), &refuse);
  EXPECT_TRUE(table.validate_all());
  EXPECT_EQ(table.refused_by(), nullptr);
}

TEST(TableTest, DumpRoundTripKeepsRowsAndStepsVersionOnce) {
  Fixture f;
  // Ids run 7, 14, ... 700 while keys run 1 to 100, so an id stored as a key, or rows paired
  // wrongly, would fail the lookups at the end.
  for (uint64_t id = 1; id <= 100; ++id) f.apply(kInsertChange, id * 7, {uint32_t(id), 1});
  VType::DynamicMemoryBuffer buffer(64);
  VType::MemorySink sink(&buffer, false);
  ASSERT_TRUE(f.table.write_dump(sink));

  Fixture g;
  // 999 lies above the dump's highest id, 700, so this one row shows both that old rows are
  // dropped and that max_id stays.
  g.apply(kInsertChange, 999, {});  // replaced by the dump
  uint32_t before = g.store.version();
  size_t calls = g.listener.calls.size();
  VType::MemorySource source(&buffer, false);
  ASSERT_TRUE(g.table.read_dump(source));
  EXPECT_TRUE(source.at_end());
  // The whole load counts as one version step, not one for each of the 100 rows.
  EXPECT_EQ(g.store.version(), before + 1);
  EXPECT_EQ(g.listener.calls.size(), calls);  // listeners wait for notify_reload
  EXPECT_EQ(g.table.row_count(), 100u);
  EXPECT_EQ(g.table.find(999), nullptr);
  EXPECT_EQ(g.store.max_id(), 999u);  // never lowered
  for (uint64_t id = 1; id <= 100; ++id) EXPECT_EQ(g.table.find(id * 7)->key, id);
}

TEST(TableTest, DumpWireFormAndDuplicateIds) {
  Fixture f;
  VType::DynamicMemoryBuffer buffer(16);
  VType::MemorySink sink(&buffer, false);
  ASSERT_TRUE(f.table.write_dump(sink));
  // An empty dump is the opening marker 0x5B, a four-byte row count with the high byte first, and
  // the closing marker 0x5D.
  EXPECT_EQ(bytes_of(buffer), (std::vector<uint8_t>{0x5B, 0, 0, 0, 0, 0x5D}));

  // Built by hand, as a store cannot hold one id twice. The count is 2, and each row takes 16
  // bytes: an eight-byte id, then two four-byte fields.
  std::vector<uint8_t> dup = {0x5B, 0, 0, 0, 2};
  for (uint32_t v : {1u, 2u}) {
    for (int i = 0; i < 7; ++i) dup.push_back(0);
    dup.push_back(9);  // id 9 twice
    // Both fields hold v, making the rows {1, 1} and {2, 2}, so the key found later tells which of
    // them was kept.
    for (uint32_t x : {v, v}) {
      dup.insert(dup.end(), {0, 0, 0, uint8_t(x)});
    }
  }
  dup.push_back(0x5D);
  VType::ExternalMemoryBuffer in(uint32_t(dup.size()), dup.data(), uint32_t(dup.size()), false);
  VType::MemorySource source(&in, false);
  ASSERT_TRUE(f.table.read_dump(source));
  EXPECT_EQ(f.table.row_count(), 1u);
  EXPECT_EQ(f.table.find(9)->key, 1u);  // the first row stays
}

TEST(TableTest, BadDumpsFailWithoutReadingPastTheData) {
  // A dump of three rows, cut at every length, and with its markers spoilt.
  Fixture f;
  for (uint64_t id = 1; id <= 3; ++id) f.apply(kInsertChange, id, {1, 2});
  VType::DynamicMemoryBuffer buffer(64);
  VType::MemorySink sink(&buffer, false);
  ASSERT_TRUE(f.table.write_dump(sink));
  std::vector<uint8_t> good = bytes_of(buffer);
  // Three rows make 5 + 3 * 16 + 1 = 54 bytes, so cut runs from 0 to 53. The full length is left
  // out because it would load.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    // The copy is exactly cut bytes long, so a read beyond it leaves the vector instead of quietly
    // finding the rest of the dump.
    std::vector<uint8_t> bytes(good.begin(), good.begin() + cut);
    VType::ExternalMemoryBuffer in(uint32_t(cut), bytes.data(), uint32_t(cut), false);
    VType::MemorySource source(&in, false);
    Fixture g;
    EXPECT_FALSE(g.table.read_dump(source)) << "cut " << cut;
    EXPECT_EQ(source.error(), VType::Source::kReadError);
    // A failed load may leave rows behind: at cut 53 all three are present and only the closing
    // marker is missing.
    EXPECT_LE(g.table.row_count(), 3u);
  }
  // The first and last bytes are the two markers. A wrong marker is a protocol error, unlike the
  // plain read error that missing data gives above.
  for (size_t at : {size_t{0}, good.size() - 1}) {
    std::vector<uint8_t> bytes = good;
    bytes[at] = 0x00;
    VType::ExternalMemoryBuffer in(uint32_t(bytes.size()), bytes.data(), uint32_t(bytes.size()),
                                   false);
    VType::MemorySource source(&in, false);
    Fixture g;
    EXPECT_FALSE(g.table.read_dump(source));
    EXPECT_EQ(source.error(), VType::Source::kReadProtocolError);
  }
  // A huge count with no rows behind it fails quickly.
  std::vector<uint8_t> huge = {0x5B, 0xFF, 0xFF, 0xFF, 0xFF};
  // The count announces 4294967295 rows, about 64 GiB at 16 bytes each, so memory must not be set
  // aside on the strength of the count alone.
  VType::ExternalMemoryBuffer in(5, huge.data(), 5, false);
  VType::MemorySource source(&in, false);
  EXPECT_FALSE(f.table.read_dump(source));
}

TEST(TableTest, ChangeWireFormAndInverse) {
  Change<Row> update(3, kUpdateChange, 0x0102, {1, 2}, {3, 4});
  VType::DynamicMemoryBuffer buffer(16);
  VType::MemorySink sink(&buffer, false);
  ASSERT_TRUE(update.write(sink));
  // In order: opening marker, four-byte table index 3, one-byte kind, eight-byte id 0x0102, the
  // new row {1, 2}, the old row {3, 4}, closing marker. Numbers go high byte first.
  EXPECT_EQ(bytes_of(buffer),
            (std::vector<uint8_t>{0x5B, 0, 0, 0, 3, 2, 0, 0, 0, 0, 0, 0, 1, 2, 0,   0,
                                  0,    1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0x5D}));
  VType::MemorySource source(&buffer, false);
  Change<Row> back;
  ASSERT_TRUE(back.read(source));
  EXPECT_EQ(back.row, update.row);
  EXPECT_EQ(back.old_row, update.old_row);
  EXPECT_EQ(back.id(), 0x0102u);

  struct Case {
    uint32_t kind, inverse_kind;
  };
  for (Case c : {Case{kInsertChange, kEraseChange}, Case{kEraseChange, kInsertChange},
                 Case{kUpdateChange, kUpdateChange}}) {
    Change<Row> change(1, c.kind, 5, {1, 1}, {2, 2});
    auto inverse = change.inverse();
    auto* typed = dynamic_cast<Change<Row>*>(inverse.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->kind(), c.inverse_kind);
    EXPECT_EQ(typed->id(), 5u);
    // Insert and erase turn into each other and keep their row {1, 1}; an update swaps its rows,
    // so the inverse carries the old one, {2, 2}.
    EXPECT_EQ(typed->row, (c.kind == kUpdateChange ? Row{2, 2} : Row{1, 1}));
  }
  // A plain BaseChange has no inverse. Writer::rollback tests for this null and passes over such a
  // change.
  EXPECT_EQ(BaseChange(0, 0, 0).inverse(), nullptr);
}

TEST(TableTest, ReadChangeAfterHeader) {
  Fixture f;
  Change<Row> insert(f.table.table_index(), kInsertChange, 77, {5, 6});
  VType::DynamicMemoryBuffer buffer(16);
  VType::MemorySink sink(&buffer, false);
  ASSERT_TRUE(insert.write(sink));
  std::vector<uint8_t> good = bytes_of(buffer);
  // Unlike the dump test, this loop includes the full length, the one cut at which a change must
  // come back.
  for (size_t cut = 0; cut <= good.size(); ++cut) {
    std::vector<uint8_t> bytes(good.begin(), good.begin() + cut);
    VType::ExternalMemoryBuffer in(uint32_t(cut), bytes.data(), uint32_t(cut), false);
    VType::MemorySource source(&in, false);
    BaseChange header;
    bool header_ok = header.read(source);
    // Both reads share one source: read_change goes on where the header ended, so it may only
    // follow a header read that succeeded.
    auto change = header_ok ? f.table.read_change(header, source) : nullptr;
    EXPECT_EQ(change != nullptr, cut == good.size()) << "cut " << cut;
    if (change) {
      auto* typed = dynamic_cast<Change<Row>*>(change.get());
      EXPECT_EQ(typed->row, (Row{5, 6}));
      EXPECT_EQ(typed->id(), 77u);
    }
  }
}

// Notes, as it is deleted with its table, whether the table could still be reached.
class SeesSlot : public CommitObserver<Row> {
 public:
  // The result goes through a reference to the caller's pointer, because the observer is gone by
  // the time the test looks at it.
  SeesSlot(Database& db, BaseTable*& seen) : db_(db), seen_(seen) {}
  ~SeesSlot() override { seen_ = db_.table(0, false); }

 private:
  Database& db_;
  BaseTable*& seen_;
};

TEST(TableTest, RemovedTableLeavesNullSlot) {
  Database db;
  auto first = std::make_unique<Table<Row>>(db);
  Table<Row> second(db);
  EXPECT_EQ(second.table_index(), 1u);
  // The slot empties before the table's own parts go, so no writer can reach a table
  // that is half destroyed.
  BaseTable* seen = first.get();
  // Passing true makes the table delete the observer. seen starts as the table's address, so a
  // null afterwards can only come from the observer's destructor.
  first->add_commit_observer(new SeesSlot(db, seen), true);
  first.reset();
  EXPECT_EQ(seen, nullptr);
  {
    ReadGuard held(db);
    // An emptied slot yields null but is not counted as unknown. Index 2, never handed out, is
    // counted, and only when the second argument is true.
    EXPECT_EQ(db.table(0, true), nullptr);
    EXPECT_EQ(db.table(1, true), &second);
    EXPECT_EQ(db.unknown_table_count(), 0u);
    EXPECT_EQ(db.table(2, false), nullptr);
    EXPECT_EQ(db.unknown_table_count(), 0u);
    EXPECT_EQ(db.table(2, true), nullptr);
    EXPECT_EQ(db.unknown_table_count(), 1u);
  }
  Table<Row> third(db);
  // Index 0 is not handed out again, so a change still naming the removed table cannot land in a
  // newer one.
  EXPECT_EQ(third.table_index(), 2u);
}

}  // namespace
}  // namespace VTES
