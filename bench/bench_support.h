// What every benchmark program shares: the quick mode, the clock, timing helpers and
// the barriers that keep the optimiser from removing the measured work.
//
// VT_BENCH_QUICK=1 asks for a short run (CI runs every benchmark once that way).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vornhalt/port/executable_path.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline bool quick() {
  const char* q = std::getenv("VT_BENCH_QUICK");
  return q != nullptr && std::strcmp(q, "1") == 0;
}

// Keeps the compiler from merging or hoisting loop bodies (and forces globals to be read
// from memory on every pass).
inline void clobber() { asm volatile("" ::: "memory"); }

// Keeps the compiler from dropping stores and loads whose results are not otherwise used.
template <class T>
void keep(const T& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Wall time of one call of f, in seconds.
template <class F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return seconds_since(start);
}

// The best of `runs` runs of body(ops), in nanoseconds per operation.
template <class F>
double best_ns_per_op(int runs, long ops, F&& body) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    body(ops);
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    best = std::min(best, ns / static_cast<double>(ops));
  }
  return best;
}

// The platform peer of this build (build/<preset>/peer/platform_peer beside
// build/<preset>/bench/), for benchmarks that start it as a child; "" when unknown.
inline std::string peer_path() {
  std::string self = port::executable_path();
  const size_t slash = self.rfind('/');
  if (slash == std::string::npos) return "";
  self.resize(slash);
  const size_t parent = self.rfind('/');
  return parent == std::string::npos ? "" : self.substr(0, parent) + "/peer/platform_peer";
}

}  // namespace bench
