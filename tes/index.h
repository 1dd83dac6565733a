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
      : refs_(store), told_version_(store.version()), projection_(std::move(projection)) {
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
    note_change();
    add(id, row);
  }

  void on_erase(uint64_t id, const Row& row) override {
    note_change();
    remove(key_of(row), id);
  }

  void on_update(uint64_t id, const Row& new_row, const Row& old_row) override {
    note_change();
    remove(key_of(old_row), id);
    add(id, new_row);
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
    untold_ = false;
    told_version_ = row_store().version();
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

  // Each callback follows one stored change; a store version that moved further means
  // that changes were made without this index hearing of them, which may have left
  // entries at positions the store has since retired.
  void note_change() {
    const uint32_t version = row_store().version();
    if (version != told_version_ + 1) untold_ = true;
    told_version_ = version;
  }

  void add(uint64_t id, const Row& row) {
    // Mostly the row the store has just stored, which then need not be looked up.
    const RowStore<Row>& store = row_store();
    uint32_t ref = store.last_stored();
    if (ref == kNoPosition || store.id_at(ref) != id || !store.live(ref))
      ref = store.position_of(id);
    if (ref == kNoPosition) ref = refs_.add_outside(id);
    entries_.insert(key_of(row), ref, std::exchange(insert_finger_, {}));
  }

  // Every entry of id with this key: the one at the position the store retired, found
  // in one descent; any added for the row while the store did not hold it; and, after
  // changes this index did not hear of, any left at an older position of the row.
  void remove(const Fields& key, uint64_t id) {
    const uint32_t retired = row_store().retired_position();
    const bool found = retired != kNoPosition && row_store().id_at(retired) == id &&
                       entries_.erase(key, retired, std::exchange(erase_finger_, {}));
    if (!found || refs_.has_outside() || untold_) {
      entries_.erase_if(key, [&](uint32_t ref) {
        if (refs_.id(ref) != id) return false;
        refs_.drop(ref);
        return true;
      });
    }
  }

  // The store compacts its log: entries of rows that are gone (erased without this
  // index hearing of it) go, and the others move with their rows. An entry left at the
  // position of a row that was replaced without this index hearing of it still maps its
  // key to the row's id, which the store holds elsewhere: it is kept by the id.
  void positions_moved() override {
    const RowStore<Row>& store = row_store();
    std::vector<std::pair<Fields, uint64_t>> by_id;
    entries_.move_refs(
        [&](const Fields& fields, uint32_t ref) {
          if (ref >= kPositionLimit || store.live(ref)) return true;
          const uint64_t id = store.id_at(ref);
          if (store.position_of(id) != kNoPosition) by_id.push_back({fields, id});
          return false;
        },
        [&](uint32_t ref) { return ref >= kPositionLimit ? ref : store.moved_position(ref); });
    for (const auto& [fields, id] : by_id) entries_.insert(fields, refs_.add_outside(id));
    // No entry is left at a retired position.
    untold_ = false;
    told_version_ = store.version();
  }

  // The store let go of every row: so do the entries (a cursor over them is no longer
  // valid), rather than come to refer to the rows stored next at their positions.
  void rows_cleared() override {
    ++rebuilds_;
    entries_.clear();
    refs_.clear_outside();
    untold_ = false;
    told_version_ = row_store().version();
  }

  EntryRefs<Row> refs_;
  Tree entries_;
  // Where the last hints led, for the insert and the erase they were given for (the
  // hints come from the writer, which holds the write lock).
  mutable typename Tree::Finger insert_finger_, erase_finger_;
  uint32_t rebuilds_ = 0;
  // The store's version after the last change this index heard of, and whether a change
  // may have gone unheard since the last rebuild or compaction.
  uint32_t told_version_;
  bool untold_ = false;
  Function projection_;
};

}  // namespace VTES
