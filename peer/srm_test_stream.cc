/*
 * Derives a message's length and bytes purely from the seed and its index, so sender and checker
 * can build it independently.
 */
#include "vornhalt/peer/srm_test_stream.h"

#include <algorithm>
#include <cmath>

namespace VPeer {

namespace {

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

uint32_t SRMTestStream::size_of(uint64_t index) const {
  const uint32_t lo = std::max<uint32_t>(min_size, 1);
  const uint32_t hi = std::max(max_size, lo);
  // The top 53 bits divided by 2^53 give u in [0, 1), exact in a double.
  const double u = static_cast<double>(mix(seed * 31 + index) >> 11) / 9007199254740992.0;
  const double size = std::exp(std::log(lo) + u * (std::log(hi + 1.0) - std::log(lo)));
  return std::clamp(static_cast<uint32_t>(size), lo, hi);
}

std::vector<uint8_t> SRMTestStream::message(uint64_t index) const {
  std::vector<uint8_t> m(size_of(index));
  uint64_t state = mix(seed ^ (index << 20) ^ 0x5eed);
  for (size_t i = 0; i < m.size(); i += 8) {
    state = mix(state);
    for (size_t k = 0; k < 8 && i + k < m.size(); ++k)
      m[i + k] = static_cast<uint8_t>(state >> (8 * k));
  }
  // Runs last to overwrite generated bytes; a 2-byte message holds just the index's top two bytes,
  // zero below 2^48.
  for (size_t k = 0; k < 8 && k < m.size(); ++k) m[k] = static_cast<uint8_t>(index >> (56 - 8 * k));
  return m;
}

}  // namespace VPeer
