// Buffered files against the C library's buffered streams, on the same data in one run.
//
// Workloads (64 MiB, 4 MiB with VT_BENCH_QUICK=1; best of three passes each):
//   int write   put_uint32 through a FileSink     vs fwrite of the same 4 bytes
//   int read    get_uint32 through a FileSource   vs fread of 4 bytes
//   block write put_bytes of 64 KiB               vs fwrite of 64 KiB
//   block read  get_bytes of 64 KiB               vs fread of 64 KiB
// Both sides write big-endian integers, so the bytes on disk are the same; a write pass
// includes closing the file. Ratios are the C library's time over ours: 1 or more is as
// fast. Goals: 0.8 for the integers, 0.9 for the blocks.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "vornhalt/io/file/file.h"
#include "vornhalt/testing/temp_dir.h"
#include "vornhalt/type/byte_order.h"

namespace {

constexpr uint32_t kBlock = 64 * 1024;

template <class F>
double best_of_three(F&& f) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) best = std::min(best, bench::seconds(f));
  return best;
}

struct Pair {
  const char* what;
  double goal;
  double ours;
  double anchor;
};

}  // namespace

int main() {
  const uint64_t total = bench::quick() ? (uint64_t{4} << 20) : (uint64_t{64} << 20);
  const uint32_t ints = static_cast<uint32_t>(total / 4);
  const uint32_t blocks = static_cast<uint32_t>(total / kBlock);
  port::TempDir dir("file_bench_");
  const std::string ours_path = dir.path() + "/ours";
  const std::string theirs_path = dir.path() + "/theirs";
  std::vector<uint8_t> block(kBlock);
  for (uint32_t i = 0; i < kBlock; ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);
  std::vector<Pair> results;
  bool same = true;

  auto ours_write_ints = [&] {
    VIO::FileSink sink(new VIO::File(ours_path, false, true, false, true), true);
    for (uint32_t i = 0; i < ints; ++i) sink.put_uint32(i);
    if (!sink.ok()) same = false;
  };
  auto theirs_write_ints = [&] {
    std::FILE* f = std::fopen(theirs_path.c_str(), "wb");
    for (uint32_t i = 0; i < ints; ++i) {
      uint8_t b[4];
      VType::store_big_endian(b, i);
      std::fwrite(b, 1, 4, f);
    }
    std::fclose(f);
  };
  auto ours_read_ints = [&] {
    VIO::FileSource source(new VIO::File(ours_path, false, false, true, false), true);
    uint64_t sum = 0;
    uint32_t v = 0;
    for (uint32_t i = 0; i < ints; ++i) {
      source.get_uint32(v);
      sum += v;
    }
    bench::keep(sum);
    if (!source.ok() || sum != uint64_t{ints} * (ints - 1) / 2) same = false;
  };
  auto theirs_read_ints = [&] {
    std::FILE* f = std::fopen(theirs_path.c_str(), "rb");
    uint64_t sum = 0;
    for (uint32_t i = 0; i < ints; ++i) {
      uint8_t b[4];
      if (std::fread(b, 1, 4, f) != 4) break;
      sum += VType::load_big_endian<uint32_t>(b);
    }
    bench::keep(sum);
    std::fclose(f);
  };
  results.push_back(
      {"int write", 0.8, best_of_three(ours_write_ints), best_of_three(theirs_write_ints)});
  results.push_back(
      {"int read", 0.8, best_of_three(ours_read_ints), best_of_three(theirs_read_ints)});

  auto ours_write_blocks = [&] {
    VIO::FileSink sink(new VIO::File(ours_path, false, true, false, true), true);
    for (uint32_t i = 0; i < blocks; ++i) sink.put_bytes(kBlock, block.data());
    if (!sink.ok()) same = false;
  };
  auto theirs_write_blocks = [&] {
    std::FILE* f = std::fopen(theirs_path.c_str(), "wb");
    for (uint32_t i = 0; i < blocks; ++i) std::fwrite(block.data(), 1, kBlock, f);
    std::fclose(f);
  };
  std::vector<uint8_t> in(kBlock);
  auto ours_read_blocks = [&] {
    VIO::FileSource source(new VIO::File(ours_path, false, false, true, false), true);
    for (uint32_t i = 0; i < blocks; ++i) source.get_bytes(kBlock, in.data());
    bench::keep(in[kBlock - 1]);
    if (!source.ok() || in != block) same = false;
  };
  auto theirs_read_blocks = [&] {
    std::FILE* f = std::fopen(theirs_path.c_str(), "rb");
    for (uint32_t i = 0; i < blocks; ++i) {
      if (std::fread(in.data(), 1, kBlock, f) != kBlock) break;
    }
    bench::keep(in[kBlock - 1]);
    std::fclose(f);
  };
  results.push_back(
      {"block write", 0.9, best_of_three(ours_write_blocks), best_of_three(theirs_write_blocks)});
  results.push_back(
      {"block read", 0.9, best_of_three(ours_read_blocks), best_of_three(theirs_read_blocks)});

  std::printf("file: %llu MiB per pass, best of 3\n", static_cast<unsigned long long>(total >> 20));
  for (const Pair& p : results) {
    const double mib = static_cast<double>(total) / (1 << 20);
    std::printf("%-12s ours %8.1f MiB/s  stdio %8.1f MiB/s  ratio %.2f (goal %.1f)\n", p.what,
                mib / p.ours, mib / p.anchor, p.anchor / p.ours, p.goal);
  }
  if (!same) std::printf("file: the data did not come back as written\n");
  return same ? 0 : 1;
}
