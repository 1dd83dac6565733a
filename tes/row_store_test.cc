#include "vornhalt/tes/row_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

#include "vornhalt/testing/test_row.h"

namespace VTES {
namespace {

// The store against a reference map, through growth of the log and the hash table, many
// erasures (marked and freed slots) and compactions.
TEST(RowStoreTest, MatchesAReferenceMap) {
  RowStore<testing::TestRow> store(0, nullptr);
  std::unordered_map<uint64_t, uint32_t> model;
  std::mt19937_64 rng(7);
  for (int step = 0; step < 200000; ++step) {
    uint64_t id = rng() % 5000;
    if (step % 7 == 0) id = rng();  // ids anywhere in the range too
    uint32_t v = static_cast<uint32_t>(rng());
    switch (rng() % 3) {
      case 0:
        EXPECT_EQ(store.insert(id, {v, 0}), model.emplace(id, v).second);
        break;
      case 1:
        EXPECT_EQ(store.erase(id), model.erase(id) == 1);
        break;
      default: {
        bool present = model.count(id) != 0;
        if (present) model[id] = v;
        EXPECT_EQ(store.update(id, {v, 0}), present);
      }
    }
  }
  ASSERT_EQ(store.size(), model.size());
  uint64_t seen = 0;
  store.for_each([&](uint64_t id, const testing::TestRow& row) {
    ++seen;
    ASSERT_EQ(model.at(id), row.key);
  });
  EXPECT_EQ(seen, model.size());
  for (const auto& [id, v] : model) ASSERT_EQ(store.find(id)->key, v);
  store.clear();
  EXPECT_EQ(store.find(model.begin()->first), nullptr);
  EXPECT_TRUE(store.insert(1, {}));
}

// A holder that keeps the position of every row it was told of, as an index does.
struct Positions : PositionHolder {
  const RowStore<testing::TestRow>& store;
  std::unordered_map<uint64_t, uint32_t> of;  // id -> position
  int moves = 0;
  explicit Positions(const RowStore<testing::TestRow>& s) : store(s) { store.add_holder(this); }
  ~Positions() { store.remove_holder(this); }
  void positions_moved() override {
    ++moves;
    uint32_t last = 0;
    for (auto it = of.begin(); it != of.end();) {
      if (!store.live(it->second)) {
        it = of.erase(it);
        continue;
      }
      it->second = store.moved_position(it->second);
      last = std::max(last, it->second);
      ++it;
    }
    EXPECT_LT(last, store.size());
  }
  void rows_cleared() override { of.clear(); }
};

// Updates append to the log and leave dead places behind; once the log is full and a
// quarter of it is dead, it is compacted: the holders' positions follow their rows, the
// live rows keep their order, and lookups still find every row.
TEST(RowStoreTest, CompactionMovesPositionsWithTheirRows) {
  RowStore<testing::TestRow> store(0, nullptr);
  Positions held(store);
  for (uint64_t id = 1; id <= 1000; ++id) {
    ASSERT_TRUE(store.insert(id, {uint32_t(id), 0}));
    held.of[id] = store.position_of(id);
  }
  // Row 500 is erased without its holder hearing of it: its position is dropped.
  held.of[1001] = store.position_of(500);
  ASSERT_TRUE(store.erase(500));
  EXPECT_EQ(store.retired_position(), held.of[500]);
  held.of.erase(500);
  uint32_t round = 0;
  while (held.moves == 0) {
    ++round;
    for (uint64_t id = 1; id <= 1000 && held.moves == 0; id += 3) {
      if (id == 500) continue;
      ASSERT_TRUE(store.update(id, {uint32_t(id), round}));
      held.of[id] = store.position_of(id);
    }
    ASSERT_LT(round, 10u);
  }
  EXPECT_EQ(held.of.count(1001), 0u);
  EXPECT_EQ(store.size(), 999u);
  std::vector<uint64_t> order;
  store.for_each_numbered([&](uint64_t id, uint32_t pos, const testing::TestRow& row) {
    EXPECT_EQ(row.key, id);
    EXPECT_EQ(held.of.at(id), pos) << id;
    EXPECT_EQ(store.position_of(id), pos);
    EXPECT_EQ(store.id_at(pos), id);
    order.push_back(id);
  });
  ASSERT_EQ(order.size(), 999u);
  // Untouched rows first, in insertion order, then the updated ones as they were stored.
  EXPECT_EQ(order[0], 2u);
  EXPECT_EQ(store.find(500), nullptr);
  // renumber compacts at once; a store without dead places stays as it is.
  ASSERT_TRUE(store.erase(2));
  store.renumber();
  EXPECT_EQ(held.moves, 2);
  EXPECT_EQ(store.position_of(3), 0u);
  store.renumber();
  EXPECT_EQ(held.moves, 2);
}

// The log's room follows the rows: after most rows are erased, the changes that follow
// fill the log, its compaction shrinks it, and it stays within an eighth of its rows.
TEST(RowStoreTest, TheLogShrinksAfterErasuresAndStaysNearItsRows) {
  RowStore<testing::TestRow> store(0, nullptr);
  for (uint64_t id = 1; id <= 10000; ++id) ASSERT_TRUE(store.insert(id, {uint32_t(id), 0}));
  const uint64_t full = store.memory_bytes();
  for (uint64_t id = 1001; id <= 10000; ++id) ASSERT_TRUE(store.erase(id));
  for (uint32_t round = 1; round <= 12; ++round) {
    for (uint64_t id = 1; id <= 1000; ++id) ASSERT_TRUE(store.update(id, {uint32_t(id), round}));
  }
  // The hash table keeps its size; the log is what shrinks.
  EXPECT_LT(store.memory_bytes(), full / 2);
  EXPECT_EQ(store.size(), 1000u);
  for (uint64_t id = 1; id <= 1000; ++id) {
    ASSERT_NE(store.find(id), nullptr);
    EXPECT_EQ(store.find(id)->value, 12u);
  }
}

}  // namespace
}  // namespace VTES
