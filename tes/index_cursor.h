// IndexCursor: a cursor over a range of one index's entries (see index.h, cursor.h).
//
// It visits the entries from the first not below the low key to the last not above the
// high key, in key order, and returns each entry's row from the table's store. Every
// operation first compares the store's version (and the index's rebuild count) with the
// ones seen when the cursor was made; on a mismatch it reports "Attempt to get value of invalidated
// cursor" on the "fatal" channel, which ends the process. If a fatal handler lets the process go
// on, the cursor behaves as if at its end.
//
// Thread safety: as Cursor.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "vornhalt/tes/cursor.h"
#include "vornhalt/tes/row_store.h"
#include "vornhalt/util/monitor.h"

namespace VTES {

// How an index's entries refer to rows: by their position in the store's log, or, for
// an entry added for a row that the store did not hold, by a reference of kPositionLimit
// or above that the index maps to the row's id itself.
template <class Row>
class EntryRefs {
 public:
  explicit EntryRefs(const RowStore<Row>& store) : store_(&store) {}

  const RowStore<Row>& store() const { return *store_; }

  // The id of the entry's row.
  uint64_t id(uint32_t ref) const {
    if (ref < kPositionLimit) return store_->id_at(ref);
    auto it = outside_.find(ref);
    return it != outside_.end() ? it->second : 0;
  }
  // The row the store holds under the entry's id, or null. A position whose row was
  // replaced or erased without the index hearing of it still names the id, whose row is
  // then looked up.
  const Row* row(uint32_t ref) const {
    if (ref < kPositionLimit) {
      if (const Row* stored = store_->row_at(ref)) return stored;
    }
    return store_->find(id(ref));
  }

  // A reference for a row the store does not hold; it orders after every position,
  // and after the references added before it.
  uint32_t add_outside(uint64_t id) {
    const uint32_t ref = next_outside_++;
    if (next_outside_ == 0) next_outside_ = kPositionLimit;
    outside_[ref] = id;
    return ref;
  }
  bool has_outside() const { return !outside_.empty(); }
  // Forgets an outside reference (a position needs nothing).
  void drop(uint32_t ref) {
    if (ref >= kPositionLimit) outside_.erase(ref);
  }
  void clear_outside() {
    outside_.clear();
    next_outside_ = kPositionLimit;
  }

 private:
  const RowStore<Row>* store_;
  std::unordered_map<uint32_t, uint64_t> outside_;
  uint32_t next_outside_ = kPositionLimit;
};

template <class Row, class Iterator>
class IndexCursor : public UpdateCursor<Row> {
 public:
  // REQUIRES: [current, end) is a range of the index that refs belongs to; refs and
  // the index's rebuild counter outlive the cursor.
  IndexCursor(Iterator current, Iterator end, const EntryRefs<Row>& refs, const uint32_t& rebuilds)
      : current_(current),
        refs_(&refs),
        end_(end),
        expected_version_(refs.store().version()),
        rebuilds_(&rebuilds),
        expected_rebuilds_(rebuilds) {}

  bool at_end() override { return !valid() || current_ == end_; }

  Row get() override {
    if (!valid() || current_ == end_) return Row();
    const Row* row = refs_->row(current_.ref());
    return row != nullptr ? *row : Row();
  }

  uint64_t id() override {
    if (!valid() || current_ == end_) return 0;
    return refs_->id(current_.ref());
  }

  void next() override {
    if (valid() && current_ != end_) ++current_;
  }

  UpdateCursor<Row>* update_cursor() override { return this; }
  const RowStore<Row>* store() const override { return &refs_->store(); }

 private:
  bool valid() {
    // A rebuild of the index (a reload notification without a dump, say) frees the
    // entries the cursor points at even though the rows did not change.
    if (refs_->store().version() == expected_version_ && *rebuilds_ == expected_rebuilds_)
      return true;
    VUtil::channels::fatal() << "Attempt to get value of invalidated cursor" << VUtil::end_fatal;
    return false;
  }

  Iterator current_;
  const EntryRefs<Row>* refs_;
  Iterator end_;
  uint32_t expected_version_;
  const uint32_t* rebuilds_;
  uint32_t expected_rebuilds_;
};

}  // namespace VTES
