#include "vornhalt/tes/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "vornhalt/port/testing/test_row.h"
#include "vornhalt/tes/change.h"
#include "vornhalt/tes/database.h"
#include "vornhalt/tes/table.h"
#include "vornhalt/tes/writer.h"

namespace VTES {
namespace {

using testing::TestRow;

struct ByKey {
  using Row = TestRow;
  using Fields = std::tuple<uint32_t>;
  static Fields fields(const Row& row) { return {row.key}; }
};

// A table with one index over few distinct keys, beside a reference multimap that
// follows the order rules: an entry goes after its equals when its row is inserted or
// updated (even to the same key), and a reload orders equals as the store iterates.
struct Fixture {
  Database db;
  Table<TestRow> table{db};
  RowStore<TestRow> store{table.table_index(), &db};
  Index<ByKey> index{store};
  std::multimap<uint32_t, uint64_t> model;
  Fixture() {
    table.set_store(&store);
    table.add_listener(&index);
  }

  bool apply(uint32_t kind, uint64_t id, TestRow row) {
    Change<TestRow> change(table.table_index(), kind, id, row);
    return table.apply_change(change, true, false);
  }
  void model_erase(uint64_t id) {
    for (auto it = model.begin(); it != model.end(); ++it) {
      if (it->second == id) {
        model.erase(it);
        return;
      }
    }
  }
  std::vector<std::pair<uint32_t, uint64_t>> walk() {
    std::vector<std::pair<uint32_t, uint64_t>> out;
    for (auto c = index.cursor_all(); !c->at_end(); c->next())
      out.push_back({c->get().key, c->id()});
    return out;
  }
  std::vector<std::pair<uint32_t, uint64_t>> expected() const {
    return {model.begin(), model.end()};
  }
};

TEST(IndexTest, EqualKeysFollowInsertionAndUpdateOrderAgainstAReference) {
  for (uint32_t distinct : {1u, 4u, 300u}) {
    SCOPED_TRACE(distinct);
    Fixture f;
    std::mt19937 rng(distinct);
    std::map<uint64_t, TestRow> rows;
    uint64_t next_id = 1;
    for (int step = 0; step < 6000; ++step) {
      const uint32_t what = rng() % 10;
      if (rows.empty() || what < 4) {
        TestRow row{uint32_t(rng() % distinct), uint32_t(step)};
        ASSERT_TRUE(f.apply(kInsertChange, next_id, row));
        f.model.emplace(row.key, next_id);
        rows[next_id++] = row;
        continue;
      }
      auto it = rows.begin();
      std::advance(it, rng() % rows.size());
      const uint64_t id = it->first;
      if (what < 6) {
        ASSERT_TRUE(f.apply(kEraseChange, id, it->second));
        f.model_erase(id);
        rows.erase(it);
      } else {
        // Half of the updates keep the key: the entry still moves after its equals.
        TestRow row{what < 8 ? it->second.key : uint32_t(rng() % distinct), uint32_t(step)};
        ASSERT_TRUE(f.apply(kUpdateChange, id, row));
        f.model_erase(id);
        f.model.emplace(row.key, id);
        it->second = row;
      }
      if (step % 1500 == 0) {
        ASSERT_EQ(f.walk(), f.expected());
      }
    }
    ASSERT_EQ(f.index.size(), rows.size());
    ASSERT_EQ(f.walk(), f.expected());

    // A reload orders equal keys as the store iterates; later inserts go after them.
    f.table.notify_reload();
    f.model.clear();
    f.store.for_each([&](uint64_t id, const TestRow& row) { f.model.emplace(row.key, id); });
    ASSERT_EQ(f.walk(), f.expected());
    TestRow row{0, 0};
    ASSERT_TRUE(f.apply(kInsertChange, next_id, row));
    f.model.emplace(0, next_id);
    auto some = rows.begin();
    ASSERT_TRUE(f.apply(kUpdateChange, some->first, some->second));
    f.model_erase(some->first);
    f.model.emplace(some->second.key, some->first);
    ASSERT_EQ(f.walk(), f.expected());
  }
}

// A table large enough that the table fetches ahead for its changes (the store's slots
// and rows, the indexes' leaves) applies them as a small one does.
TEST(IndexTest, ALargeTableKeepsTheOrderRules) {
  Fixture f;
  std::mt19937 rng(11);
  std::vector<uint64_t> ids;
  for (uint64_t id = 1; id <= 40000; ++id) {
    const TestRow row{uint32_t(rng() % 500), 0};
    ASSERT_TRUE(f.apply(kInsertChange, id, row));
    f.model.emplace(row.key, id);
    ids.push_back(id);
  }
  for (int step = 0; step < 6000; ++step) {
    const size_t at = rng() % ids.size();
    const uint64_t id = ids[at];
    const TestRow old = *f.store.find(id);
    if (step % 3 == 0) {
      ASSERT_TRUE(f.apply(kEraseChange, id, old));
      f.model_erase(id);
      ids[at] = ids.back();
      ids.pop_back();
    } else {
      const TestRow row{step % 3 == 1 ? old.key : uint32_t(rng() % 500), uint32_t(step)};
      Change<TestRow> change(f.table.table_index(), kUpdateChange, id, row);
      change.old_row = old;
      ASSERT_TRUE(f.table.apply_change(change, true, false));
      f.model_erase(id);
      f.model.emplace(row.key, id);
    }
  }
  ASSERT_EQ(f.walk(), f.expected());
}

// Listener calls for rows the store does not hold (a listener driven by hand, or a
// change applied without notification before) still keep the index consistent.
TEST(IndexTest, EntriesOutsideTheStoreAreFoundAmongTheirEquals) {
  Fixture f;
  ASSERT_TRUE(f.apply(kInsertChange, 1, {5, 0}));
  f.index.on_insert(2, {5, 0});  // not in the store
  f.index.on_insert(3, {5, 0});
  ASSERT_TRUE(f.apply(kInsertChange, 4, {5, 0}));
  EXPECT_EQ(f.walk().size(), 4u);
  f.index.on_erase(2, {5, 0});
  f.index.on_update(3, {6, 0}, {5, 0});
  std::vector<uint64_t> ids;
  for (auto c = f.index.cursor_all(); !c->at_end(); c->next()) ids.push_back(c->id());
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 4, 3}));
  // A second entry for a stored row (its insert heard twice) goes with the row.
  f.index.on_insert(1, {5, 0});
  ASSERT_TRUE(f.apply(kEraseChange, 1, {5, 0}));
  ids.clear();
  for (auto c = f.index.cursor_all(); !c->at_end(); c->next()) ids.push_back(c->id());
  EXPECT_EQ(ids, (std::vector<uint64_t>{4, 3}));
}

// Changes the index is not told of (applied without notification, or undone by a quiet
// rollback): an entry maps its key to a row id, a cursor reads whatever the store holds
// under that id, and a told erase removes every entry with the row's key and id.
TEST(IndexTest, AnIndexNotToldOfAChangeStillMapsItsKeysToTheRowsId) {
  enum Op { kTold, kQuiet, kQuietRollback, kClear };
  struct Step {
    Op op;
    uint32_t kind = kInsertChange;
    uint64_t id = 0;
    TestRow row{};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::pair<uint64_t, TestRow>> walk;  // (id, row) in entry order
  };
  const std::vector<Case> cases = {
      {"quiet update: the entry reads the row now stored",
       {{kTold, kInsertChange, 1, {5, 0}}, {kQuiet, kUpdateChange, 1, {6, 1}}},
       {{1, {6, 1}}}},
      {"told update undone by a quiet rollback",
       {{kTold, kInsertChange, 1, {5, 0}}, {kQuietRollback, kUpdateChange, 1, {6, 1}}},
       {{1, {5, 0}}}},
      {"quiet erase, told re-insert: two entries, both read the row",
       {{kTold, kInsertChange, 1, {5, 0}},
        {kQuiet, kEraseChange, 1, {5, 0}},
        {kTold, kInsertChange, 1, {5, 0}}},
       {{1, {5, 0}}, {1, {5, 0}}}},
      {"... and a told erase then removes both",
       {{kTold, kInsertChange, 1, {5, 0}},
        {kTold, kInsertChange, 2, {5, 0}},
        {kQuiet, kEraseChange, 1, {5, 0}},
        {kTold, kInsertChange, 1, {5, 0}},
        {kTold, kEraseChange, 1, {5, 0}}},
       {{2, {5, 0}}}},
      {"quiet update, then a told erase of the row now stored",
       {{kTold, kInsertChange, 1, {5, 0}},
        {kQuiet, kUpdateChange, 1, {6, 0}},
        {kTold, kEraseChange, 1, {6, 0}}},
       {{1, {}}}},
      {"rows cleared: no entry comes to read another row at the same place",
       {{kTold, kInsertChange, 1, {5, 0}},
        {kTold, kInsertChange, 2, {5, 0}},
        {kClear},
        {kTold, kInsertChange, 3, {7, 0}}},
       {{3, {7, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const Step& s : c.steps) {
      Change<TestRow> change(f.table.table_index(), s.kind, s.id, s.row);
      switch (s.op) {
        case kTold:
          f.table.apply_change(change, true, false);
          break;
        case kQuiet:
          ASSERT_TRUE(f.table.apply_change(change, false, false));
          break;
        case kQuietRollback: {
          Writer w(f.db);
          ASSERT_EQ(w.add_change(std::make_unique<Change<TestRow>>(change), true, false),
                    Writer::kApplied);
          w.rollback(false);
          break;
        }
        case kClear:
          f.table.clear_rows();
          break;
      }
    }
    std::vector<std::pair<uint64_t, TestRow>> seen;
    for (auto cursor = f.index.cursor_all(); !cursor->at_end(); cursor->next())
      seen.push_back({cursor->id(), cursor->get()});
    EXPECT_EQ(seen, c.walk);
  }
}

// A row replaced without the index hearing of it is not gone: when the store compacts
// its log, the entry left under the old key still reads the row stored under its id.
TEST(IndexTest, AnEntryForARowReplacedQuietlyOutlivesCompaction) {
  Fixture f;
  for (uint64_t id = 1; id <= 300; ++id)
    ASSERT_TRUE(f.apply(kInsertChange, id, {uint32_t(id % 4), 0}));
  Change<TestRow> quiet(f.table.table_index(), kUpdateChange, 7, {9, 9});
  ASSERT_TRUE(f.table.apply_change(quiet, false, false));
  for (uint32_t round = 1; round <= 3; ++round) {
    for (uint64_t id = 1; id <= 300; ++id) {
      if (id != 7) {
        ASSERT_TRUE(f.apply(kUpdateChange, id, {uint32_t(id % 4), round}));
      }
    }
  }
  int sevens = 0;
  for (auto c = f.index.cursor_all(); !c->at_end(); c->next()) {
    const TestRow* row = f.store.find(c->id());
    ASSERT_NE(row, nullptr) << c->id();
    EXPECT_EQ(c->get(), *row);
    sevens += c->id() == 7;
  }
  EXPECT_EQ(sevens, 1);
  EXPECT_EQ(f.index.size(), 300u);
  // A told update from the row now stored leaves the old entry (its key was not the
  // stored row's) and adds one for the new row; both read it.
  ASSERT_TRUE(f.apply(kUpdateChange, 7, {3, 3}));
  std::vector<uint64_t> ids;
  for (auto c = f.index.cursor_prefix({3}, 1); !c->at_end(); c->next()) {
    if (c->id() == 7) {
      EXPECT_EQ(c->get(), (TestRow{3, 3}));
    }
    ids.push_back(c->id());
  }
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 7u), 2);
}

// A row erased without the index hearing of it leaves an entry behind; when the store
// compacts its log, that entry goes rather than coming to point at another row, and every
// other entry still finds its own row.
TEST(IndexTest, AnEntryLeftForARowThatIsGoneGoesWhenTheStoreCompacts) {
  Fixture f;
  for (uint64_t id = 1; id <= 300; ++id)
    ASSERT_TRUE(f.apply(kInsertChange, id, {uint32_t(id % 4), 0}));
  Change<TestRow> quiet(f.table.table_index(), kEraseChange, 7, {3, 0});
  ASSERT_TRUE(f.table.apply_change(quiet, false, false));
  EXPECT_EQ(f.walk().size(), 300u);
  for (uint32_t round = 1; round <= 3; ++round) {
    for (uint64_t id = 1; id <= 300; ++id) {
      if (id != 7) {
        ASSERT_TRUE(f.apply(kUpdateChange, id, {uint32_t(id % 4), round}));
      }
    }
  }
  auto entries = f.walk();
  ASSERT_EQ(entries.size(), 299u);
  for (auto c = f.index.cursor_all(); !c->at_end(); c->next()) {
    const TestRow* row = f.store.find(c->id());
    ASSERT_NE(row, nullptr) << c->id();
    EXPECT_EQ(c->get(), *row);
  }
}

}  // namespace
}  // namespace VTES
