#include "replica_sim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace VSim {
namespace {

// A fixed set of seeds: each class alone, then all together, in turn.
TEST(ReplicaSim, FixedSeedsStayInStep) {
  Options options;
  const std::vector<uint32_t> sets = each_class();
  for (uint64_t seed = 1; seed <= 30 * sets.size(); ++seed) {
    options.classes = sets[seed % sets.size()];
    const Result r = run(seed, options);
    EXPECT_TRUE(r.ok) << describe(r) << "\n  replay: replica_sim --seed=" << seed
                      << " --classes=" << classes_text(options.classes) << " --trace";
  }
}

// One seed replays exactly: the same steps, at the same simulated times.
TEST(ReplicaSim, OneSeedReplaysExactly) {
  for (uint32_t classes : {kPassingClasses, kAllClasses}) {
    Options options;
    options.classes = classes;
    for (uint64_t seed : {3u, 17u}) {
      const Result a = run(seed, options);
      const Result b = run(seed, options);
      EXPECT_EQ(a.fingerprint, b.fingerprint) << seed << " " << classes_text(classes);
      EXPECT_EQ(a.step, b.step) << seed;
      EXPECT_EQ(a.failure, b.failure) << seed;
      EXPECT_EQ(a.transactions, b.transactions) << seed;
    }
  }
}

TEST(ReplicaSim, ClassNamesRoundTrip) {
  uint32_t classes = 0;
  ASSERT_TRUE(parse_classes(classes_text(kAllClasses), classes));
  EXPECT_EQ(classes, kAllClasses);
  EXPECT_FALSE(parse_classes("network,nonsense", classes));
}

}  // namespace
}  // namespace VSim
