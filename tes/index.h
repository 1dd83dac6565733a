// Index<Projection>: an ordered multimap from a key projected out of each row of one
// table to the row's id, kept in step with the table as its listener.
//
// A Projection type names the row type and the key fields and derives them from a row:
//   struct P {
//     using Row = ...;
//     using Fields = std::tuple<...>;        // each field ordered by operator<
//     static Fields fields(const Row& row);  // the default projection
//   };
// An index may be given a projection function of its own instead. Entries with equal
// keys keep the order in which they were added. Keys order as index_key.h describes;
// stored entries keep only their fields, since their bound word is always n * 4 + 2.
// The entries live in a B+tree (entry_tree.h).
//
// Cursors (index_cursor.h) walk ranges of entries: all of them, those sharing a prefix
// of fields, or any range between two bound keys.
//
// Thread safety: none of its own. The table calls it with the database's write lock
// held; readers make cursors under a read guard.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "vornhalt/tes/entry_tree.h"
#include "vornhalt/tes/index_cursor.h"
#include "vornhalt/tes/index_key.h"
#include "vornhalt/tes/listener.h"
#include "vornhalt/tes/row_store.h"

namespace VTES {

template <class Projection>
class Index : public Listener<typename Projection::Row> {
 public:
  using Row = typename Projection::Row;
  using Fields = typename Projection::Fields;
  using Key = IndexKey<Fields>;
  using Function = std::function<Fields(const Row&)>;

 private:
  using Tree = internal::EntryTree<Fields>;

 public:
  using Cursor = IndexCursor<Row, typename Tree::Iterator>;

  // REQUIRES: store outlives the index.
  explicit Index(const RowStore<Row>& store, Function projection = {})
      : store_(store), projection_(std::move(projection)) {}

  uint64_t size() const { return entries_.size(); }
  // Bytes the index holds for its entries.
  uint64_t memory_bytes() const { return entries_.memory_bytes(); }
  const RowStore<Row>& row_store() const { return store_; }

  // The fields that the index keeps for a row.
  Fields key_of(const Row& row) const {
    return projection_ ? projection_(row) : Projection::fields(row);
  }

  void on_insert(uint64_t id, const Row& row) override { entries_.insert(key_of(row), id); }

  void on_erase(uint64_t id, const Row& row) override { entries_.erase(key_of(row), id); }

  void on_update(uint64_t id, const Row& new_row, const Row& old_row) override {
    entries_.erase(key_of(old_row), id);
    entries_.insert(key_of(new_row), id);
  }

  // Rebuilds from the store. Sorting first (stably, so equal keys keep the store's
  // order) and packing the result gives the same entries as adding the rows one by one
  // in store order, at a fraction of the cost.
  void on_reload() override {
    ++rebuilds_;
    entries_.clear();
    std::vector<typename Tree::Entry> sorted;
    sorted.reserve(store_.size());
    store_.for_each([&](uint64_t id, const Row& row) { sorted.push_back({key_of(row), id}); });
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.fields < b.fields; });
    entries_.assign_sorted(sorted);
  }

  // A cursor from the first entry not below low to the last entry not above high.
  // REQUIRES: the caller holds the database's read guard (or write lock) for the
  // cursor's whole life.
  std::unique_ptr<Cursor> cursor(const Key& low, const Key& high) const {
    auto begin = entries_.find_first([&](const Fields& f) { return compare(stored(f), low) < 0; });
    auto end = entries_.find_first([&](const Fields& f) { return compare(stored(f), high) <= 0; });
    // A low bound above the high bound gives an empty range, not a reversed one.
    if (compare(low, high) > 0) begin = end;
    return std::make_unique<Cursor>(begin, end, store_, rebuilds_);
  }

  // Every entry.
  std::unique_ptr<Cursor> cursor_all() const {
    return cursor(Key::low(Fields{}, 0), Key::high(Fields{}, 0));
  }

  // The entries whose first `count` fields equal those of prefix (the other fields of
  // prefix are ignored).
  std::unique_ptr<Cursor> cursor_prefix(const Fields& prefix, uint16_t count) const {
    Fields low = prefix;
    placeholders(low, count, std::make_index_sequence<Key::kFieldCount>());
    return cursor(Key::low(low, count), Key::high(low, count));
  }

 private:
  // Sets the fields from position `from` on to their defaults, so that bound keys
  // carry the placeholder values the key order expects.
  template <size_t... I>
  static void placeholders(Fields& f, uint16_t from, std::index_sequence<I...>) {
    ((I >= from ? (void)(std::get<I>(f) = std::tuple_element_t<I, Fields>()) : (void)0), ...);
  }

  static Key stored(const Fields& f) { return Key{Key::kStoredWord, f}; }

  const RowStore<Row>& store_;
  Tree entries_;
  uint32_t rebuilds_ = 0;
  Function projection_;
};

}  // namespace VTES
