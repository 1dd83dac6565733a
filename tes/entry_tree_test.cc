#include "vornhalt/tes/entry_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>
#include <vector>

namespace VTES::internal {
namespace {

using Fields = std::tuple<int, int>;
using Tree = EntryTree<Fields>;
// Keeps equal fields in insertion order, as the tree does with rising numbers.
using Model = std::multimap<Fields, std::pair<uint64_t, uint64_t>>;  // -> (seq, id)

std::vector<std::tuple<Fields, uint64_t, uint64_t>> contents(const Tree& t) {
  std::vector<std::tuple<Fields, uint64_t, uint64_t>> out;
  for (auto it = t.begin(); it != t.end(); ++it) out.push_back({it.fields(), it.seq(), it.id()});
  return out;
}

std::vector<std::tuple<Fields, uint64_t, uint64_t>> contents(const Model& m) {
  std::vector<std::tuple<Fields, uint64_t, uint64_t>> out;
  for (const auto& [f, v] : m) out.push_back({f, v.first, v.second});
  return out;
}

// Many duplicates (few distinct keys) force equal runs across leaf and inner splits.
TEST(EntryTreeTest, MatchesAnOrderedMultimapThroughSplitsAndErasures) {
  for (int distinct : {3, 50, 5000}) {
    SCOPED_TRACE(distinct);
    Tree tree;
    Model model;
    std::mt19937 rng(distinct);
    struct Live {
      Fields f;
      uint64_t seq, id;
    };
    std::vector<Live> live;
    uint64_t seq = 0;
    for (uint64_t id = 0; id < 20000; ++id) {
      if (!live.empty() && rng() % 3 == 0) {
        size_t at = rng() % live.size();
        Live l = live[at];
        live[at] = live.back();
        live.pop_back();
        // A wrong number or id finds nothing; the right ones remove exactly one entry.
        EXPECT_FALSE(tree.erase(l.f, l.seq + 1, l.id));
        EXPECT_FALSE(tree.erase(l.f, l.seq, l.id + 1));
        ASSERT_TRUE(tree.erase(l.f, l.seq, l.id));
        auto [b, e] = model.equal_range(l.f);
        for (; b != e; ++b) {
          if (b->second.second == l.id) {
            model.erase(b);
            break;
          }
        }
      } else {
        Fields f{int(rng() % distinct), int(rng() % 2)};
        tree.insert(f, ++seq, id);
        model.emplace(f, std::pair{seq, id});
        live.push_back({f, seq, id});
      }
    }
    ASSERT_EQ(tree.size(), model.size());
    ASSERT_EQ(contents(tree), contents(model));
    // Bounds: first entry not below (k, 0) and first entry above (k, 1).
    for (int k = -1; k <= distinct; k += std::max(1, distinct / 20)) {
      Fields lo{k, 0}, hi{k, 1};
      auto a = tree.find_first([&](const Fields& f) { return f < lo; });
      auto m = model.lower_bound(lo);
      ASSERT_EQ(a == tree.end(), m == model.end());
      if (m != model.end()) EXPECT_EQ(a.id(), m->second.second);
      auto b = tree.find_first([&](const Fields& f) { return !(hi < f); });
      auto n = model.upper_bound(hi);
      ASSERT_EQ(b == tree.end(), n == model.end());
      if (n != model.end()) EXPECT_EQ(b.id(), n->second.second);
    }
    // A bulk load of the same entries, handed over in reverse, walks the same and takes
    // inserts and erasures afterwards.
    Tree packed;
    packed.assign(model.size(), [&](auto&& emit) {
      for (auto it = model.rbegin(); it != model.rend(); ++it)
        emit(it->first, it->second.first, it->second.second);
    });
    ASSERT_EQ(contents(packed), contents(model));
    packed.insert(Fields{1, 1}, ++seq, 99999);
    model.emplace(Fields{1, 1}, std::pair{seq, uint64_t{99999}});
    ASSERT_EQ(contents(packed), contents(model));
    if (!live.empty()) {
      ASSERT_TRUE(packed.erase(live[0].f, live[0].seq, live[0].id));
      EXPECT_EQ(packed.size(), model.size() - 1);
    }
  }
}

TEST(EntryTreeTest, EmptiedLeavesAreSkippedAndEraseAllFindsUnnumberedEntries) {
  Tree tree;
  for (uint64_t i = 0; i < 1000; ++i) tree.insert(Fields{int(i), 0}, i + 1, i);
  for (uint64_t i = 100; i < 900; ++i) ASSERT_TRUE(tree.erase(Fields{int(i), 0}, i + 1, i));
  EXPECT_EQ(tree.size(), 200u);
  auto c = contents(tree);
  ASSERT_EQ(c.size(), 200u);
  EXPECT_EQ(std::get<2>(c[100]), 900u);
  auto it = tree.find_first([](const Fields& f) { return f < Fields{500, 0}; });
  EXPECT_EQ(it.id(), 900u);
  // Entries with the same number keep their insertion order; erase_all takes every
  // entry of one id among its equals.
  for (uint64_t id : {7, 8, 7, 9}) tree.insert(Fields{5000, 0}, ~uint64_t{0}, id);
  tree.erase_all(Fields{5000, 0}, 7);
  c = contents(tree);
  ASSERT_EQ(c.size(), 202u);
  EXPECT_EQ(std::get<2>(c[200]), 8u);
  EXPECT_EQ(std::get<2>(c[201]), 9u);
  tree.clear();
  EXPECT_TRUE(tree.begin() == tree.end());
  EXPECT_EQ(tree.memory_bytes(), 0u);
}

// A bulk load asks for the entries twice when it places them by leading field; one that
// is not handed the same entries again still ends up with exactly the last ones, sorted.
TEST(EntryTreeTest, BulkLoadOfAProducerThatChangesItsEntries) {
  for (int distinct : {4, 900}) {
    SCOPED_TRACE(distinct);
    Tree tree;
    int calls = 0;
    Model model;
    tree.assign(1000, [&](auto&& emit) {
      ++calls;
      model.clear();
      std::mt19937 rng(calls);
      // The later calls emit fewer entries, and other ones.
      const int count = calls == 1 ? 1000 : 600;
      for (int i = 0; i < count; ++i) {
        Fields f{int(rng() % distinct), int(rng() % 3)};
        uint64_t seq = uint64_t(1000 - i), id = uint64_t(i);
        emit(f, seq, id);
        model.emplace(f, std::pair{seq, id});
      }
    });
    EXPECT_GE(calls, 1);
    ASSERT_EQ(tree.size(), model.size());
    // Equal fields in order of their numbers, as the multimap holds them after sorting.
    auto want = contents(model);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(contents(tree), want);
  }
}

}  // namespace
}  // namespace VTES::internal
