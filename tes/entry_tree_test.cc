#include "vornhalt/tes/entry_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

namespace VTES::internal {
namespace {

using Fields = std::tuple<int, int>;
using Tree = EntryTree<Fields>;
// Keeps equal fields in insertion order, as the tree does with rising references.
using Model = std::multimap<Fields, uint32_t>;
using Contents = std::vector<std::pair<Fields, uint32_t>>;

Contents contents(const Tree& t) {
  Contents out;
  for (auto it = t.begin(); it != t.end(); ++it) out.push_back({it.fields(), it.ref()});
  return out;
}

Contents contents(const Model& m) { return {m.begin(), m.end()}; }

// Many duplicates (few distinct keys) force equal runs across leaf and inner splits.
TEST(EntryTreeTest, MatchesAnOrderedMultimapThroughSplitsAndErasures) {
  for (int distinct : {3, 50, 5000}) {
    SCOPED_TRACE(distinct);
    Tree tree;
    Model model;
    std::mt19937 rng(distinct);
    std::vector<std::pair<Fields, uint32_t>> live;
    uint32_t ref = 0;
    for (int step = 0; step < 20000; ++step) {
      if (!live.empty() && rng() % 3 == 0) {
        size_t at = rng() % live.size();
        auto [f, r] = live[at];
        live[at] = live.back();
        live.pop_back();
        // A wrong reference finds nothing; the right one removes exactly its entry.
        EXPECT_FALSE(tree.erase(f, r + 1));
        ASSERT_TRUE(tree.erase(f, r));
        auto [b, e] = model.equal_range(f);
        while (b->second != r) ++b;
        model.erase(b);
      } else {
        Fields f{int(rng() % distinct), int(rng() % 2)};
        // References rise by gaps, so that a wrong one can fall between two.
        ref += 2;
        tree.insert(f, ref);
        model.emplace(f, ref);
        live.push_back({f, ref});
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
      if (m != model.end()) {
        EXPECT_EQ(a.ref(), m->second);
      }
      auto b = tree.find_first([&](const Fields& f) { return !(hi < f); });
      auto n = model.upper_bound(hi);
      ASSERT_EQ(b == tree.end(), n == model.end());
      if (n != model.end()) {
        EXPECT_EQ(b.ref(), n->second);
      }
    }
    // The fetch hint's descent counts the tree's levels instead of looking at the nodes:
    // it must stop at the leaves of a tree grown by splits and of a packed one (a wrong
    // count reads a leaf as an inner node, which the sanitizer reports).
    for (int k = 0; k < distinct; k += std::max(1, distinct / 10)) tree.prefetch(Fields{k, 0}, 0);
    // A bulk load of the same entries, handed over in reverse, walks the same and takes
    // inserts and erasures afterwards.
    Tree packed;
    packed.assign(model.size(), [&](auto&& emit) {
      for (auto it = model.rbegin(); it != model.rend(); ++it) emit(it->first, it->second);
    });
    ASSERT_EQ(contents(packed), contents(model));
    for (int k = 0; k < distinct; k += std::max(1, distinct / 10))
      packed.prefetch(Fields{k, 1}, ref);
    packed.insert(Fields{1, 1}, ref + 2);
    model.emplace(Fields{1, 1}, ref + 2);
    ASSERT_EQ(contents(packed), contents(model));
    if (!live.empty()) {
      ASSERT_TRUE(packed.erase(live[0].first, live[0].second));
      EXPECT_EQ(packed.size(), model.size() - 1);
    }
  }
}

// Inserts and erasures may start from the leaf a hint found. A finger is checked at
// each use, so fresh ones, ones left stale by other changes (splits, emptied leaves)
// and ones from before the tree was rebuilt all keep the tree equal to the model (a
// finger used after its nodes were let go would be reported by the sanitizer).
TEST(EntryTreeTest, FingersKeepTheOrderFreshOrStale) {
  for (int distinct : {3, 50, 5000}) {
    SCOPED_TRACE(distinct);
    Tree tree;
    Model model;
    std::mt19937 rng(distinct + 1);
    std::vector<std::pair<Fields, uint32_t>> live;
    std::vector<Tree::Finger> old;
    uint32_t ref = 0;
    auto finger = [&](const Fields& f, uint32_t r) {
      Tree::Finger fresh = tree.prefetch(f, r);
      if (old.size() < 64) {
        old.push_back(fresh);
      } else {
        old[rng() % old.size()] = fresh;
      }
      switch (rng() % 4) {
        case 0:
          return Tree::Finger();
        case 1:
          return old[rng() % old.size()];
        default:
          return fresh;
      }
    };
    for (int step = 0; step < 30000; ++step) {
      if (step == 15000) {
        // Rebuilt: every finger taken so far is from before.
        tree.assign(model.size(), [&](auto&& emit) {
          for (const auto& [f, r] : model) emit(f, r);
        });
      }
      if (!live.empty() && rng() % 2 == 0) {
        size_t at = rng() % live.size();
        auto [f, r] = live[at];
        live[at] = live.back();
        live.pop_back();
        EXPECT_FALSE(tree.erase(f, r + 1, finger(f, r + 1)));
        ASSERT_TRUE(tree.erase(f, r, finger(f, r)));
        auto b = model.equal_range(f).first;
        while (b->second != r) ++b;
        model.erase(b);
      } else {
        Fields f{int(rng() % distinct), int(rng() % 2)};
        ref += 2;
        tree.insert(f, ref, finger(f, ref));
        model.emplace(f, ref);
        live.push_back({f, ref});
      }
      if (step % 5000 == 0) {
        ASSERT_EQ(contents(tree), contents(model));
      }
    }
    ASSERT_EQ(tree.size(), model.size());
    ASSERT_EQ(contents(tree), contents(model));
  }
}

TEST(EntryTreeTest, EmptiedLeavesAreSkippedAndEraseIfWalksTheEquals) {
  Tree tree;
  for (uint32_t i = 0; i < 1000; ++i) tree.insert(Fields{int(i), 0}, i);
  for (uint32_t i = 100; i < 900; ++i) ASSERT_TRUE(tree.erase(Fields{int(i), 0}, i));
  EXPECT_EQ(tree.size(), 200u);
  auto c = contents(tree);
  ASSERT_EQ(c.size(), 200u);
  EXPECT_EQ(c[100].second, 900u);
  auto it = tree.find_first([](const Fields& f) { return f < Fields{500, 0}; });
  EXPECT_EQ(it.ref(), 900u);
  // Entries with the same reference keep their insertion order; erase_if takes the
  // entries it is asked to among their equals, and only those.
  for (uint32_t ref : {7, 8, 7, 9}) tree.insert(Fields{5000, 0}, ref);
  tree.insert(Fields{5001, 0}, 7);
  tree.erase_if(Fields{5000, 0}, [](uint32_t ref) { return ref == 7; });
  c = contents(tree);
  ASSERT_EQ(c.size(), 203u);
  EXPECT_EQ(c[200].second, 8u);
  EXPECT_EQ(c[201].second, 9u);
  EXPECT_EQ(c[202], (std::pair{Fields{5001, 0}, 7u}));
  tree.clear();
  EXPECT_TRUE(tree.begin() == tree.end());
  EXPECT_EQ(tree.memory_bytes(), 0u);
}

// Moving references drops the entries not kept and renumbers the others in place, in
// leaves and separators alike: the tree then takes inserts and erasures as one built
// from the moved entries would.
TEST(EntryTreeTest, MovedReferencesKeepTheTreeInOrder) {
  for (bool packed : {false, true}) {
    SCOPED_TRACE(packed);
    Tree tree;
    Model model;
    std::mt19937 rng(3);
    const uint32_t n = 20000;
    std::vector<std::pair<Fields, uint32_t>> all;
    for (uint32_t ref = 0; ref < n; ++ref) all.push_back({Fields{int(rng() % 40), 0}, ref});
    if (packed) {
      tree.assign(n, [&](auto&& emit) {
        for (const auto& [f, r] : all) emit(f, r);
      });
    } else {
      for (const auto& [f, r] : all) tree.insert(f, r);
    }
    // Every third reference goes; the others close up, as a compacted log's positions.
    auto kept = [](uint32_t ref) { return ref % 3 != 0; };
    auto moved = [](uint32_t ref) { return ref - ref / 3 - 1 + (ref % 3 == 0); };
    tree.move_refs([&](const Fields&, uint32_t ref) { return kept(ref); }, moved);
    for (const auto& [f, r] : all) {
      if (kept(r)) model.emplace(f, moved(r));
    }
    ASSERT_EQ(tree.size(), model.size());
    ASSERT_EQ(contents(tree), contents(model));
    for (int k = 0; k < 40; k += 7) {
      auto [b, e] = model.equal_range(Fields{k, 0});
      ASSERT_NE(b, e);
      const uint32_t last = std::prev(e)->second;
      ASSERT_TRUE(tree.erase(Fields{k, 0}, last));
      model.erase(std::prev(e));
      tree.insert(Fields{k, 0}, n);
      model.emplace(Fields{k, 0}, n);
      ASSERT_TRUE(tree.erase(Fields{k, 0}, b->second));
      model.erase(b);
    }
    ASSERT_EQ(contents(tree), contents(model));
  }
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
        const uint32_t ref = uint32_t(1000 - i);
        emit(f, ref);
        model.emplace(f, ref);
      }
    });
    EXPECT_GE(calls, 1);
    ASSERT_EQ(tree.size(), model.size());
    // Equal fields in order of their references, as the multimap holds them after
    // sorting.
    auto want = contents(model);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(contents(tree), want);
  }
}

// A tree packed full by a load, then put through inserts and erasures in random places
// at a steady size (a replica under its writer): a full leaf passes entries to a
// neighbour with room before it splits, and moving the references (a compaction of the
// log) packs sparse leaves again. Either way the tree stays near its packed size, and
// equal to the model.
TEST(EntryTreeTest, LeavesStayFilledUnderChurnAndRepackWhenReferencesMove) {
  Tree tree;
  Model model;
  std::mt19937 rng(7);
  const uint32_t n = 100000;
  std::vector<std::pair<Fields, uint32_t>> live;
  for (uint32_t ref = 0; ref < n; ++ref) live.push_back({Fields{int(rng() % 5000), 0}, ref});
  tree.assign(n, [&](auto&& emit) {
    for (const auto& [f, r] : live) emit(f, r);
  });
  for (const auto& [f, r] : live) model.emplace(f, r);
  const double packed = double(tree.memory_bytes());
  uint32_t ref = n;
  // Each step replaces a random entry by one with new fields and the next reference.
  auto churn = [&](uint32_t steps) {
    for (uint32_t step = 0; step < steps; ++step) {
      const size_t at = rng() % live.size();
      ASSERT_TRUE(tree.erase(live[at].first, live[at].second));
      auto b = model.equal_range(live[at].first).first;
      while (b->second != live[at].second) ++b;
      model.erase(b);
      live[at] = {Fields{int(rng() % 5000), 0}, ref};
      tree.insert(live[at].first, ref);
      model.emplace(live[at].first, ref++);
    }
  };
  ASSERT_NO_FATAL_FAILURE(churn(n));
  ASSERT_EQ(contents(tree), contents(model));
  const double churned = double(tree.memory_bytes());
  // Splitting alone leaves the leaves about half full (2.3 times the packed size here,
  // counting the blocks the new leaves come from).
  EXPECT_LT(churned, 1.9 * packed);
  tree.move_refs([](const Fields&, uint32_t) { return true; }, [](uint32_t r) { return r; });
  ASSERT_EQ(contents(tree), contents(model));
  EXPECT_LT(double(tree.memory_bytes()), 1.2 * packed);
  // The repacked tree takes changes as before.
  ASSERT_NO_FATAL_FAILURE(churn(2000));
  ASSERT_EQ(contents(tree), contents(model));
}

}  // namespace
}  // namespace VTES::internal
