// Reads through a MultiSource assembled from parts added in any order, with replaced
// indexes, owned and borrowed parts, empty parts and parts of two kinds.
//
// Input: one byte p (1 to 8 parts); per part an index byte, a flags byte and a length
// byte followed by that many data bytes; the rest are op bytes (see source_ops.h). The
// reads must give what a memory source over the parts' bytes in index order gives, up to
// and including the first error; after it nothing more is read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "source_ops.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_source.h"
#include "vornhalt/type/multi_source.h"

namespace {

std::unique_ptr<VType::Source> make_part(const std::string& bytes, bool generic) {
  if (generic) return std::make_unique<VFuzz::BytesSource>(bytes);
  auto* copy = new uint8_t[bytes.size()];
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  const auto n = static_cast<uint32_t>(bytes.size());
  return std::make_unique<VType::MemorySource>(
      std::make_unique<VType::ExternalMemoryBuffer>(n, copy, n, true));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  const auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  if (size == 0) return 0;
  const int part_count = next() % 8 + 1;

  std::vector<std::unique_ptr<VType::Source>> borrowed;  // outlive the MultiSource
  std::map<uint32_t, std::string> expected_parts;
  auto multi = std::make_unique<VType::MultiSource>();
  for (int i = 0; i < part_count; ++i) {
    const uint32_t index = next() % 16;
    const uint8_t flags = next();
    const size_t n = std::min<size_t>(next() % 32, size - at);
    const std::string bytes(reinterpret_cast<const char*>(data + at), n);
    at += n;
    auto part = make_part(bytes, flags & 2);
    if (flags & 1) {
      multi->add(std::move(part), index);
    } else {
      multi->add(part.get(), index, false);
      borrowed.push_back(std::move(part));
    }
    expected_parts[index] = bytes;
  }

  std::set<uint32_t> indexes;
  multi->part_indexes(indexes);
  VFuzz::require(indexes.size() == expected_parts.size());
  VFuzz::require(multi->part_count() == expected_parts.size());
  std::string all;
  for (const auto& [index, bytes] : expected_parts) {
    VFuzz::require(indexes.count(index) == 1);
    all += bytes;
  }
  VFuzz::require(multi->available() == all.size());

  VFuzz::BytesSource reference(all);
  for (; at < size; ++at) {
    const uint8_t op = data[at];
    const int32_t error_before = multi->error();
    const VFuzz::OpResult got = VFuzz::run_op(*multi, op);
    if (error_before != 0) {
      VFuzz::require(!got.ok || (op & 31) % 18 >= 16);
      VFuzz::require(multi->error() == error_before);
      continue;
    }
    const VFuzz::OpResult want = VFuzz::run_op(reference, op);
    // at_end differs by design while parts remain that hold no bytes; compare the rest.
    if ((op & 31) % 18 != 16) VFuzz::require(got == want);
    VFuzz::require(multi->error() == reference.error());
    if (multi->ok()) VFuzz::require(multi->available() == reference.available());
  }
  // Owned parts still held are deleted here (a leak would be reported).
  multi.reset();
  return 0;
}
