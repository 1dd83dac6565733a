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

#include "vornhalt/tes/cursor.h"
#include "vornhalt/tes/row_store.h"
#include "vornhalt/util/monitor.h"

namespace VTES {

template <class Row, class Iterator>
class IndexCursor : public UpdateCursor<Row> {
 public:
  // REQUIRES: [current, end) is a range of an index over store; store and the index's
  // rebuild counter outlive the cursor.
  IndexCursor(Iterator current, Iterator end, const RowStore<Row>& store, const uint32_t& rebuilds)
      : current_(current),
        store_(&store),
        end_(end),
        expected_version_(store.version()),
        rebuilds_(&rebuilds),
        expected_rebuilds_(rebuilds) {}

  bool at_end() override { return !valid() || current_ == end_; }

  Row get() override {
    if (!valid() || current_ == end_) return Row();
    const Row* row = store_->find(current_.id());
    return row != nullptr ? *row : Row();
  }

  uint64_t id() override {
    if (!valid() || current_ == end_) return 0;
    return current_.id();
  }

  void next() override {
    if (valid() && current_ != end_) ++current_;
  }

  UpdateCursor<Row>* update_cursor() override { return this; }
  const RowStore<Row>* store() const override { return store_; }

 private:
  bool valid() {
    // A rebuild of the index (a reload notification without a dump, say) frees the
    // entries the cursor points at even though the rows did not change.
    if (store_->version() == expected_version_ && *rebuilds_ == expected_rebuilds_) return true;
    VUtil::channels::fatal() << "Attempt to get value of invalidated cursor" << VUtil::end_fatal;
    return false;
  }

  Iterator current_;
  const RowStore<Row>* store_;
  Iterator end_;
  uint32_t expected_version_;
  const uint32_t* rebuilds_;
  uint32_t expected_rebuilds_;
};

}  // namespace VTES
