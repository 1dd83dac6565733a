#include "vornhalt/io/rpc/part_set.h"

#include <iterator>
#include <sstream>

namespace VIO {

PartSet::PartSet(std::initializer_list<uint32_t> indices) {
  for (uint32_t i : indices) insert(i);
}

PartSet PartSet::first_n(uint32_t n) {
  PartSet s;
  s.insert_range(0, n);
  return s;
}

uint64_t PartSet::size() const {
  uint64_t n = 0;
  for (const auto& [first, end] : ranges_) n += end - first;
  return n;
}

bool PartSet::contains(uint32_t i) const {
  auto it = ranges_.upper_bound(i);
  if (it == ranges_.begin()) return false;
  --it;
  return i < it->second;
}

void PartSet::insert_range(uint32_t first, uint64_t end) {
  if (end > uint64_t{UINT32_MAX} + 1) end = uint64_t{UINT32_MAX} + 1;
  if (end <= first) return;
  uint64_t new_first = first;
  uint64_t new_end = end;
  // Merge with a range that starts at or before `first` and reaches it.
  auto it = ranges_.upper_bound(first);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= first) {
      new_first = prev->first;
      if (prev->second > new_end) new_end = prev->second;
      it = ranges_.erase(prev);
    }
  }
  // Swallow every range that starts inside or right after the new one.
  while (it != ranges_.end() && it->first <= new_end) {
    if (it->second > new_end) new_end = it->second;
    it = ranges_.erase(it);
  }
  ranges_.emplace_hint(it, static_cast<uint32_t>(new_first), new_end);
}

void PartSet::erase(uint32_t i) {
  auto it = ranges_.upper_bound(i);
  if (it == ranges_.begin()) return;
  --it;
  const uint32_t first = it->first;
  const uint64_t end = it->second;
  if (i >= end) return;
  ranges_.erase(it);
  if (first < i) ranges_.emplace(first, i);
  if (uint64_t{i} + 1 < end) ranges_.emplace(i + 1, end);
}

void PartSet::erase_from(uint32_t n) {
  auto it = ranges_.lower_bound(n);
  ranges_.erase(it, ranges_.end());
  if (ranges_.empty()) return;
  auto last = std::prev(ranges_.end());
  if (last->second > n) last->second = n;
}

std::string PartSet::text() const {
  std::ostringstream out;
  out << *this;
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const PartSet& set) {
  out << '{';
  bool first = true;
  set.for_each([&](uint32_t i) {
    if (!first) out << ',';
    out << i;
    first = false;
    return true;
  });
  return out << '}';
}

void write_part_list(VType::Sink& sink, const PartSet& set, uint32_t max_entries) {
  const uint64_t size = set.size();
  const uint32_t n = size < max_entries ? static_cast<uint32_t>(size) : max_entries;
  sink.put_begin();
  sink.put_int32(static_cast<int32_t>(n));
  uint32_t written = 0;
  set.for_each([&](uint32_t i) {
    if (written == n) return false;
    sink.put_int32(static_cast<int32_t>(i));
    ++written;
    return true;
  });
  sink.put_end();
}

bool read_part_list(VType::Source& source, PartSet& out) {
  out.clear();
  int32_t n = 0;
  if (!source.expect_begin() || !source.get_int32(n)) return false;
  // Each entry takes 4 bytes and the closing marker one more.
  if (n < 0 || uint64_t{static_cast<uint32_t>(n)} * 4 + 1 > source.available()) {
    source.set_error(VType::Source::kReadProtocolError);
    return false;
  }
  for (int32_t k = 0; k < n; ++k) {
    int32_t index = 0;
    if (!source.get_int32(index)) return false;
    if (index >= 0) out.insert(static_cast<uint32_t>(index));
  }
  return source.expect_end();
}

}  // namespace VIO
