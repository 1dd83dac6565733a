// The synthetic message stream of the peer's "srm_sender" service, and its check.
//
// Message i of a stream (i from 0) has a size drawn between min_size and max_size,
// uniformly on a logarithmic scale (so most messages are small and a few are large),
// and bytes drawn from a generator seeded by the stream's seed and i; its first bytes
// hold i (64-bit big-endian, cut short in messages under 8 bytes). A receiver that
// knows the seed and the sizes checks each message it gets against message(i).
//
// Thread safety: a plain value; every function is const and pure.
#pragma once

#include <cstdint>
#include <vector>

namespace VPeer {

struct SRMTestStream {
  uint64_t seed = 1;
  uint32_t min_size = 1;
  uint32_t max_size = 200 * 1024;

  uint32_t size_of(uint64_t index) const;
  std::vector<uint8_t> message(uint64_t index) const;
};

}  // namespace VPeer
