// PartSet: an ordered set of part indices, and the part list of the request protocol.
//
// A request or response is cut into numbered parts; the client and the server keep the
// parts still missing as a PartSet. The set is stored as disjoint half-open ranges, so
// "every part of a 2-billion-part response" costs one entry: a count taken from a
// datagram never allocates in proportion to itself, only to the number of holes that
// the parts actually received have cut into it.
//
// Text form (monitor messages): "{", the indices ascending separated by ",", "}"; the
// empty set is "{}".
//
// Part list (body of NAK and RESPONSE messages): put_begin, the entry count n as a
// 32-bit integer, n indices as 32-bit integers in ascending order, put_end.
//
// Thread safety: none; a set belongs to one thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>

#include "vornhalt/type/sink.h"
#include "vornhalt/type/source.h"

namespace VIO {

class PartSet {
 public:
  PartSet() = default;
  PartSet(std::initializer_list<uint32_t> indices);
  // Every index in [0, n).
  static PartSet first_n(uint32_t n);

  bool empty() const { return ranges_.empty(); }
  // Number of indices held.
  uint64_t size() const;
  bool contains(uint32_t i) const;
  // The smallest index; REQUIRES: !empty().
  uint32_t front() const { return ranges_.begin()->first; }

  void clear() { ranges_.clear(); }
  void insert(uint32_t i) { insert_range(i, uint64_t{i} + 1); }
  // Inserts every index in [first, end); nothing when end <= first.
  void insert_range(uint32_t first, uint64_t end);
  void erase(uint32_t i);
  // Removes every index >= n.
  void erase_from(uint32_t n);

  // Calls f(index) for each index in ascending order until f returns false.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [first, end] : ranges_) {
      for (uint64_t i = first; i < end; ++i) {
        if (!f(static_cast<uint32_t>(i))) return;
      }
    }
  }

  // Number of disjoint ranges (what the set costs in memory).
  size_t range_count() const { return ranges_.size(); }

  std::string text() const;

  friend bool operator==(const PartSet& a, const PartSet& b) { return a.ranges_ == b.ranges_; }

 private:
  // first index -> one past the last index of each range; ranges never touch.
  std::map<uint32_t, uint64_t> ranges_;
};

std::ostream& operator<<(std::ostream& out, const PartSet& set);

// Bytes a part list of n entries takes on the wire.
constexpr uint32_t part_list_size(uint32_t n) { return 1 + 4 + 4 * n + 1; }

// Writes the part list of the first `max_entries` indices of `set` (all of them when the
// set is no larger). The outcome is in sink.error().
void write_part_list(VType::Sink& sink, const PartSet& set, uint32_t max_entries);

// Reads a part list into `out` (cleared first). The entry count is checked against the
// bytes left in the source before any entry is read, so a count that the data cannot
// hold is refused (ReadProtocolError) without reading or allocating. Negative entries
// name no part and are left out. True when the source has no error afterwards.
bool read_part_list(VType::Source& source, PartSet& out);

}  // namespace VIO
