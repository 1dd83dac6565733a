// Wire form throughput, each workload side by side with its anchor in one run:
//   put_ints   MemorySink writing 10^6 mixed 16/32/64-bit integers vs a hand-written
//              big-endian store loop over a raw array (goal >= 0.8x its speed)
//   get_ints   MemorySource reading them back vs a hand-written load loop (goal >= 0.8x)
//   put_bytes  MemorySink::put_bytes of 64 KiB blocks vs memcpy (goal >= 0.9x)
//   get_bytes  MemorySource::get_bytes of 64 KiB blocks vs memcpy (goal >= 0.9x)
// The integer workloads are also timed through the Sink&/Source& interfaces (report only).
// Each figure is the best of several repetitions. VT_BENCH_QUICK=1 runs fewer of them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench_support.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace {

using bench::Clock;
using bench::keep;
using bench::seconds;

constexpr size_t kValues = 1'000'000;
constexpr uint32_t kBlock = 64 * 1024;
constexpr uint32_t kBlocks = 32;  // 2 MiB per pass

struct Pair {
  double ours = 1e30;
  double anchor = 1e30;
};

// Best time of each side over `reps` repetitions, the two sides taking turns so that
// both see the same load on a shared machine.
template <class Ours, class Anchor>
Pair side_by_side(int reps, Ours&& ours, Anchor&& anchor) {
  Pair best;
  for (int i = 0; i < reps; ++i) {
    best.anchor = std::min(best.anchor, seconds(anchor));
    best.ours = std::min(best.ours, seconds(ours));
  }
  return best;
}

// The ratio is the anchor's time over ours: our speed as a fraction of the anchor's.
void report(const char* what, const Pair& t, double goal) {
  std::printf("%-22s %8.3f ms vs %8.3f ms   ratio %s = %.2f", what, t.ours * 1e3, t.anchor * 1e3,
              what, t.anchor / t.ours);
  if (goal > 0) std::printf(" (goal >= %.1f)", goal);
  std::printf("\n");
}

struct Values {
  std::vector<uint8_t> kinds;  // 0: 16-bit, 1: 32-bit, 2: 64-bit
  std::vector<uint64_t> values;
  size_t bytes = 0;
};

Values make_values() {
  Values v;
  std::mt19937_64 rng(12345);
  v.kinds.resize(kValues);
  v.values.resize(kValues);
  for (size_t i = 0; i < kValues; ++i) {
    v.kinds[i] = static_cast<uint8_t>(i % 3);
    v.values[i] = rng();
    v.bytes += size_t{2} << v.kinds[i];
  }
  return v;
}

// The anchors: what one would write by hand over a raw array.
[[gnu::noinline]] size_t hand_put(const Values& v, uint8_t* out) {
  uint8_t* p = out;
  for (size_t i = 0; i < kValues; ++i) {
    const uint64_t x = v.values[i];
    switch (v.kinds[i]) {
      case 0:
        p[0] = static_cast<uint8_t>(x >> 8);
        p[1] = static_cast<uint8_t>(x);
        p += 2;
        break;
      case 1:
        p[0] = static_cast<uint8_t>(x >> 24);
        p[1] = static_cast<uint8_t>(x >> 16);
        p[2] = static_cast<uint8_t>(x >> 8);
        p[3] = static_cast<uint8_t>(x);
        p += 4;
        break;
      default:
        for (int b = 0; b < 8; ++b) p[b] = static_cast<uint8_t>(x >> (56 - 8 * b));
        p += 8;
        break;
    }
  }
  return static_cast<size_t>(p - out);
}

[[gnu::noinline]] uint64_t hand_get(const Values& v, const uint8_t* in) {
  const uint8_t* p = in;
  uint64_t sum = 0;
  for (size_t i = 0; i < kValues; ++i) {
    switch (v.kinds[i]) {
      case 0:
        sum += static_cast<uint16_t>(p[0] << 8 | p[1]);
        p += 2;
        break;
      case 1:
        sum += uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
        p += 4;
        break;
      default: {
        uint64_t x = 0;
        for (int b = 0; b < 8; ++b) x = x << 8 | p[b];
        sum += x;
        p += 8;
        break;
      }
    }
  }
  return sum;
}

template <class S>
void sink_put(const Values& v, S& sink) {
  for (size_t i = 0; i < kValues; ++i) {
    const uint64_t x = v.values[i];
    switch (v.kinds[i]) {
      case 0:
        sink.put_uint16(static_cast<uint16_t>(x));
        break;
      case 1:
        sink.put_uint32(static_cast<uint32_t>(x));
        break;
      default:
        sink.put_uint64(x);
        break;
    }
  }
}

template <class S>
uint64_t source_get(const Values& v, S& source) {
  uint64_t sum = 0;
  for (size_t i = 0; i < kValues; ++i) {
    switch (v.kinds[i]) {
      case 0: {
        uint16_t x = 0;
        source.get_uint16(x);
        sum += x;
        break;
      }
      case 1: {
        uint32_t x = 0;
        source.get_uint32(x);
        sum += x;
        break;
      }
      default: {
        uint64_t x = 0;
        source.get_uint64(x);
        sum += x;
        break;
      }
    }
  }
  return sum;
}

// Each workload is its own function, so that timing code and the other workloads do not
// change how it is compiled.
[[gnu::noinline]] void memory_sink_put(const Values& v, VType::MemoryBuffer& buffer) {
  buffer.set_length(0);
  VType::MemorySink sink(&buffer, false);
  sink_put(v, sink);
}
[[gnu::noinline]] uint64_t memory_source_get(const Values& v, VType::MemoryBuffer& buffer) {
  VType::MemorySource source(&buffer, false);
  return source_get(v, source);
}

// Calls through the interfaces, where the compiler cannot see the final class.
[[gnu::noinline]] void sink_put_virtual(const Values& v, VType::Sink& sink) { sink_put(v, sink); }
[[gnu::noinline]] uint64_t source_get_virtual(const Values& v, VType::Source& source) {
  return source_get(v, source);
}

}  // namespace

int main() {
  const bool quick = bench::quick();
  const int reps = quick ? 20 : 150;

  const Values v = make_values();
  std::vector<uint8_t> raw(v.bytes);
  VType::DynamicMemoryBuffer buffer(static_cast<uint32_t>(v.bytes));

  std::printf("wire_bench: %zu mixed integers (%zu bytes), %u x 64 KiB blocks, best of %d\n",
              kValues, v.bytes, kBlocks, reps);

  // put_ints
  const auto hand_write = [&] {
    keep(hand_put(v, raw.data()));
    keep(raw);
  };
  const Pair put = side_by_side(
      reps,
      [&] {
        memory_sink_put(v, buffer);
        keep(buffer.data()[buffer.length() - 1]);
      },
      hand_write);
  const Pair put_virtual = side_by_side(
      reps,
      [&] {
        buffer.set_length(0);
        VType::MemorySink sink(&buffer, false);
        sink_put_virtual(v, sink);
        keep(buffer.data()[buffer.length() - 1]);
      },
      hand_write);
  if (buffer.length() != v.bytes || std::memcmp(buffer.data(), raw.data(), v.bytes) != 0) {
    std::printf("MemorySink bytes differ from the hand-written loop\n");
    return 1;
  }

  // get_ints
  uint64_t want = 0, got = 0, got_virtual = 0;
  const auto hand_read = [&] {
    want = hand_get(v, raw.data());
    keep(want);
  };
  const Pair get = side_by_side(
      reps,
      [&] {
        got = memory_source_get(v, buffer);
        keep(got);
      },
      hand_read);
  const Pair get_virtual = side_by_side(
      reps,
      [&] {
        VType::MemorySource source(&buffer, false);
        got_virtual = source_get_virtual(v, source);
        keep(got_virtual);
      },
      hand_read);
  if (got != want || got_virtual != want) {
    std::printf("MemorySource values differ from the hand-written loop\n");
    return 1;
  }

  // put_bytes / get_bytes
  std::vector<uint8_t> block(kBlock);
  for (uint32_t i = 0; i < kBlock; ++i) block[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> big(size_t{kBlock} * kBlocks);
  VType::DynamicMemoryBuffer block_buffer(kBlock * kBlocks);
  const Pair put_bytes = side_by_side(
      reps,
      [&] {
        block_buffer.set_length(0);
        VType::MemorySink sink(&block_buffer, false);
        for (uint32_t b = 0; b < kBlocks; ++b) sink.put_bytes(kBlock, block.data());
        keep(block_buffer.data()[block_buffer.length() - 1]);
      },
      [&] {
        for (uint32_t b = 0; b < kBlocks; ++b) {
          std::memcpy(big.data() + size_t{b} * kBlock, block.data(), kBlock);
        }
        keep(big);
      });
  const Pair get_bytes = side_by_side(
      reps,
      [&] {
        VType::MemorySource source(&block_buffer, false);
        for (uint32_t b = 0; b < kBlocks; ++b) {
          source.get_bytes(kBlock, block.data());
          keep(block);
        }
      },
      [&] {
        for (uint32_t b = 0; b < kBlocks; ++b) {
          std::memcpy(block.data(), big.data() + size_t{b} * kBlock, kBlock);
          keep(block);
        }
      });

  report("MemorySink/hand_put", put, 0.8);
  report("MemorySource/hand_get", get, 0.8);
  report("Sink&/hand_put", put_virtual, 0);
  report("Source&/hand_get", get_virtual, 0);
  report("put_bytes/memcpy", put_bytes, 0.9);
  report("get_bytes/memcpy", get_bytes, 0.9);
  return 0;
}
