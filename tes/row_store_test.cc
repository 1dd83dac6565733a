#include "vornhalt/tes/row_store.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "vornhalt/port/testing/test_row.h"

namespace VTES {
namespace {

// The open-addressing table against a reference map, through growth and many erasures
// (which shift later entries back into the holes).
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

}  // namespace
}  // namespace VTES
