// MultiSource: reads several sources one after the other, as one stream.
//
// Parts are held under a 32-bit index and read in ascending index order, whatever the
// order they were added in (a multi-part response is assembled this way as its parts
// arrive). The source shrinks while it is read: a part that reports at_end() after a
// read is dropped, and deleted if it was added as owned. The destructor deletes the
// owned parts still held.
//
// available() is the sum over the parts, cached until the next add (a cached 0 means
// "recompute"). A get_bytes that runs out of parts, or whose part fails, records
// ReadError; the bytes taken from earlier parts up to that point stay consumed.
//
// Thread safety: none.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "vornhalt/type/binary_source.h"

namespace VType {

class MultiSource : public BinarySource {
 public:
  MultiSource() = default;
  ~MultiSource() override;

  // Inserts `part` under `index`. A different source already held under that index is
  // replaced (and deleted if it was owned). When `owned` is set the MultiSource deletes
  // `part` once it is exhausted, replaced or the MultiSource is destroyed. A null part
  // is ignored.
  void add(Source* part, uint32_t index, bool owned);
  void add(std::unique_ptr<Source> part, uint32_t index) { add(part.release(), index, true); }

  // Number of parts held, and their indexes (`out` is cleared first).
  uint32_t part_count() const { return static_cast<uint32_t>(parts_.size()); }
  void part_indexes(std::set<uint32_t>& out) const;

  uint32_t available() override;
  // True when no part is held.
  bool at_end() override { return parts_.empty(); }
  bool get_bytes(uint32_t length, void* dest) override;

 private:
  struct Part {
    bool owned;
    Source* source;
  };

  bool fail();

  std::map<uint32_t, Part> parts_;
  uint32_t total_ = 0;
};

}  // namespace VType
