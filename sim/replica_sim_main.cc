// replica_sim: runs the replica simulation over random seeds for a bounded time, or
// replays one seed.
//
//   replica_sim [--seconds=N] [--first-seed=S] [--classes=LIST] [--fault-seconds=F]
//   replica_sim --seed=S [--classes=LIST] [--trace]
//
// LIST is "passing" (the default: the classes the current code survives, now all), "all",
// "each" (seed by seed, each class alone and then all together), or names separated by
// commas (replica_sim.h). Each failure prints its seed, step and what
// the checker saw, and the command that replays it; the exit status is 1 when any seed
// failed. --trace prints the last steps of a replayed run.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "replica_sim.h"

namespace {

bool value_of(const std::string& arg, const char* name, std::string& value) {
  const std::string prefix = std::string("--") + name + "=";
  if (arg.rfind(prefix, 0) != 0) return false;
  value = arg.substr(prefix.size());
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: replica_sim [--seconds=N] [--first-seed=S] [--seed=S] [--classes=LIST]\n"
               "                   [--fault-seconds=F] [--trace]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  bool one = false;
  uint64_t seed = std::random_device{}();
  seed = seed << 32 | std::random_device{}();
  VSim::Options options;
  std::vector<uint32_t> sets;  // the class sets taken in turn (--classes=each)
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string v;
    if (value_of(arg, "seconds", v)) {
      seconds = std::atof(v.c_str());
    } else if (value_of(arg, "seed", v)) {
      seed = std::strtoull(v.c_str(), nullptr, 0);
      one = true;
    } else if (value_of(arg, "first-seed", v)) {
      seed = std::strtoull(v.c_str(), nullptr, 0);
    } else if (value_of(arg, "classes", v)) {
      if (v == "each") {
        sets = VSim::each_class();
      } else if (!VSim::parse_classes(v, options.classes)) {
        return usage();
      }
    } else if (value_of(arg, "fault-seconds", v)) {
      options.fault_seconds = std::atof(v.c_str());
    } else if (arg == "--trace") {
      options.trace = true;
    } else {
      return usage();
    }
  }
  if (sets.empty()) sets.push_back(options.classes);
  const std::string classes = sets.size() > 1 ? "each" : VSim::classes_text(options.classes);
  if (one) {
    const VSim::Result r = VSim::run(seed, options);
    for (const std::string& line : r.trace) std::printf("%s\n", line.c_str());
    std::printf("%s\n", VSim::describe(r).c_str());
    return r.ok ? 0 : 1;
  }
  std::printf("replica_sim: classes %s, seeds from %llu, for %g s\n", classes.c_str(),
              static_cast<unsigned long long>(seed), seconds);
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  uint64_t runs = 0, failures = 0;
  do {
    options.classes = sets[runs % sets.size()];
    const VSim::Result r = VSim::run(seed, options);
    ++runs;
    if (!r.ok) {
      ++failures;
      std::printf("FAILED %s\n  replay: replica_sim --seed=%llu --classes=%s --trace\n",
                  VSim::describe(r).c_str(), static_cast<unsigned long long>(seed),
                  VSim::classes_text(options.classes).c_str());
      std::fflush(stdout);
    }
    ++seed;
  } while (std::chrono::steady_clock::now() < end);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("replica_sim: %llu seeds in %.1f s (%.0f a minute), %llu failed\n",
              static_cast<unsigned long long>(runs), took, took > 0 ? runs * 60 / took : 0.0,
              static_cast<unsigned long long>(failures));
  return failures == 0 ? 0 : 1;
}
