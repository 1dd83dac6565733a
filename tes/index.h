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
// The entries live in a B+tree (entry_tree.h), each with the position of its row in the
// row store's log, which orders equal keys as their rows were stored (see
// row_store.h); the index follows the positions when the store compacts its log.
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
class Index : public Listener<typename Projection::Row>, PositionHolder {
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
      : refs_(store), projection_(std::move(projection)) {
    store.add_holder(this);
  }
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  ~Index() override { refs_.store().remove_holder(this); }

  uint64_t size() const { return entries_.size(); }
  // Bytes the index holds for its entries.
  uint64_t memory_bytes() const { return entries_.memory_bytes(); }
  const RowStore<Row>& row_store() const { return refs_.store(); }

  // The fields that the index keeps for a row.
  Fields key_of(const Row& row) const {
    return projection_ ? projection_(row) : Projection::fields(row);
  }

  // The table calls these just after it changed the store, so the store knows the
  // position of the row's entry: the row's own for an insert, the one it retired for an
  // erase (and the old row of an update). An entry added for a row that the store does
  // not hold goes after all its equals, and one that cannot be found by its position is
  // looked for among its equals.
  void on_insert(uint64_t id, const Row& row) override {
    // Mostly the row the store has just stored, which then need not be looked up.
    const RowStore<Row>& store = row_store();
    uint32_t ref = store.last_stored();
    if (ref == kNoPosition || store.id_at(ref) != id || !store.live(ref))
      ref = store.position_of(id);
    if (ref == kNoPosition) ref = refs_.add_outside(id);
    entries_.insert(key_of(row), ref, std::exchange(insert_finger_, {}));
  }

  void on_erase(uint64_t id, const Row& row) override { remove(key_of(row), id); }

  void on_update(uint64_t id, const Row& new_row, const Row& old_row) override {
    remove(key_of(old_row), id);
    on_insert(id, new_row);
  }

  // A new entry goes after its equals (kPositionLimit - 1 finds that place), the entry of
  // a row that goes is found by the row's position. The leaf found is kept for the
  // insert or erase that follows.
  void prefetch(const Row& row, uint32_t position) const override {
    if (position == kNoPosition) {
      insert_finger_ = entries_.prefetch(key_of(row), kPositionLimit - 1);
    } else {
      erase_finger_ = entries_.prefetch(key_of(row), position);
    }
  }

  // Rebuilds from the store. Sorting the entries by key and position and packing them
  // gives the same entries as adding the rows one by one in store order, at a fraction
  // of the cost.
  void on_reload() override {
    ++rebuilds_;
    refs_.clear_outside();
    entries_.assign(row_store().size(), [&](auto&& emit) {
      row_store().for_each_numbered(
          [&](uint64_t, uint32_t position, const Row& row) { emit(key_of(row), position); });
    });
  }

  // A cursor from the first entry not below low to the last entry not above high.
  // REQUIRES: the caller holds the database's read guard (or write lock) for the
  // cursor's whole life.
  std::unique_ptr<Cursor> cursor(const Key& low, const Key& high) const {
    auto begin = entries_.find_first([&](const Fields& f) { return compare(stored(f), low) < 0; });
    auto end = entries_.find_first([&](const Fields& f) { return compare(stored(f), high) <= 0; });
    // A low bound above the high bound gives an empty range, not a reversed one.
    if (compare(low, high) > 0) begin = end;
    return std::make_unique<Cursor>(begin, end, refs_, rebuilds_);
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

  // Every entry of id with this key: the one at the position the store retired, found
  // in one descent, and any added for the row while the store did not hold it.
  void remove(const Fields& key, uint64_t id) {
    const uint32_t retired = row_store().retired_position();
    const bool found = retired != kNoPosition && row_store().id_at(retired) == id &&
                       entries_.erase(key, retired, std::exchange(erase_finger_, {}));
    if (!found || refs_.has_outside()) {
      entries_.erase_if(key, [&](uint32_t ref) {
        if (refs_.id(ref) != id) return false;
        refs_.drop(ref);
        return true;
      });
    }
  }

  // The store compacts its log: entries of rows that are gone (erased without this
  // index hearing of it) go, and the others move with their rows.
  void positions_moved() override {
    const RowStore<Row>& store = row_store();
    entries_.move_refs(
        [&](uint32_t ref) { return ref >= kPositionLimit || store.live(ref); },
        [&](uint32_t ref) { return ref >= kPositionLimit ? ref : store.moved_position(ref); });
  }

  EntryRefs<Row> refs_;
  Tree entries_;
  // Where the last hints led, for the insert and the erase they were given for (the
  // hints come from the writer, which holds the write lock).
  mutable typename Tree::Finger insert_finger_, erase_finger_;
  uint32_t rebuilds_ = 0;
  Function projection_;
};

}  // namespace VTES
