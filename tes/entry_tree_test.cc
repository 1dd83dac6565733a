#include "vornhalt/tes/entry_tree.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>
#include <vector>

namespace VTES::internal {
namespace {

using Fields = std::tuple<int, int>;
using Tree = EntryTree<Fields>;
using Model = std::multimap<Fields, uint64_t>;  // keeps equal keys in insertion order

std::vector<std::pair<Fields, uint64_t>> contents(const Tree& t) {
  std::vector<std::pair<Fields, uint64_t>> out;
  for (auto it = t.begin(); it != t.end(); ++it) out.push_back({it.fields(), it.id()});
  return out;
}

std::vector<std::pair<Fields, uint64_t>> contents(const Model& m) { return {m.begin(), m.end()}; }

// Many duplicates (few distinct keys) force equal runs across leaf and inner splits.
TEST(EntryTreeTest, MatchesAnOrderedMultimapThroughSplitsAndErasures) {
  for (int distinct : {3, 50, 5000}) {
    SCOPED_TRACE(distinct);
    Tree tree;
    Model model;
    std::mt19937 rng(distinct);
    std::vector<std::pair<Fields, uint64_t>> live;
    for (uint64_t id = 0; id < 20000; ++id) {
      if (!live.empty() && rng() % 3 == 0) {
        size_t at = rng() % live.size();
        auto [f, i] = live[at];
        live[at] = live.back();
        live.pop_back();
        tree.erase(f, i);
        auto [b, e] = model.equal_range(f);
        for (; b != e; ++b) {
          if (b->second == i) {
            model.erase(b);
            break;
          }
        }
      } else {
        Fields f{int(rng() % distinct), int(rng() % 2)};
        tree.insert(f, id);
        model.emplace(f, id);
        live.push_back({f, id});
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
      if (m != model.end()) EXPECT_EQ(a.id(), m->second);
      auto b = tree.find_first([&](const Fields& f) { return !(hi < f); });
      auto n = model.upper_bound(hi);
      ASSERT_EQ(b == tree.end(), n == model.end());
      if (n != model.end()) EXPECT_EQ(b.id(), n->second);
    }
    // A bulk load of the same entries walks the same, and takes inserts afterwards.
    Tree packed;
    std::vector<Tree::Entry> sorted;
    for (const auto& [f, i] : model) sorted.push_back({f, i});
    packed.assign_sorted(sorted);
    ASSERT_EQ(contents(packed), contents(model));
    packed.insert(Fields{1, 1}, 99999);
    model.emplace(Fields{1, 1}, 99999);
    ASSERT_EQ(contents(packed), contents(model));
  }
}

TEST(EntryTreeTest, EmptiedLeavesAreSkipped) {
  Tree tree;
  for (uint64_t i = 0; i < 1000; ++i) tree.insert(Fields{int(i), 0}, i);
  for (uint64_t i = 100; i < 900; ++i) tree.erase(Fields{int(i), 0}, i);
  EXPECT_EQ(tree.size(), 200u);
  auto c = contents(tree);
  ASSERT_EQ(c.size(), 200u);
  EXPECT_EQ(c[100].second, 900u);
  auto it = tree.find_first([](const Fields& f) { return f < Fields{500, 0}; });
  EXPECT_EQ(it.id(), 900u);
  tree.clear();
  EXPECT_TRUE(tree.begin() == tree.end());
}

}  // namespace
}  // namespace VTES::internal
