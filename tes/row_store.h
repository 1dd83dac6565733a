// The row store of a table: rows by 64-bit row id, with the counters that cursors and
// clients rely on.
//
// `version` changes on every stored insert, erase and update and once per dump read;
// cursors compare it to notice that the table changed under them. `max_id` is the
// largest id below 2^62 ever stored and is never lowered.
//
// Every stored row also carries a sequence number, raised each time a row is inserted
// or replaced: the indexes order entries with equal keys by it (insertion order, an
// update moving its row after its equals), and find a row's entry by it. renumber()
// numbers the rows in iteration order, as an index rebuilt from the store orders them.
//
// The rows live in one open-addressing table (linear probing, deletion by backward
// shift), so a row costs its own size plus its id and its number (0 marks a free slot),
// and lookup by id is one hash and a short scan of adjacent slots. Iteration visits rows in slot
// order.
//
// Thread safety: none of its own. The owning database's lock guards it: readers under a
// read guard, changes under the writer's write lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "vornhalt/tes/block_array.h"

namespace VTES {

class Database;

// For the slot mapping of the hash (see home()).
__extension__ typedef unsigned __int128 U128;

// Ids at or above this are stored but never raise max_id.
inline constexpr uint64_t kMaxTrackedId = uint64_t{1} << 62;

template <class Row>
class RowStore {
 public:
  RowStore(uint32_t table_index, Database* database)
      : table_index_(table_index), database_(database) {}
  RowStore(const RowStore&) = delete;
  RowStore& operator=(const RowStore&) = delete;

  uint32_t table_index() const { return table_index_; }
  Database* database() const { return database_; }

  uint64_t size() const { return size_; }
  uint32_t version() const { return version_; }
  uint64_t max_id() const { return max_id_; }
  void bump_version() { ++version_; }
  // Bytes the store holds for its rows (slots and their marks).
  uint64_t memory_bytes() const { return capacity_ * sizeof(Slot); }

  // The number of the row stored under id; 0 when there is none.
  uint64_t seq_of(uint64_t id) const {
    const Slot* slot = find_slot(id);
    return slot != nullptr ? slot->seq : 0;
  }
  // The number of the row that the last erase or update took out of the store.
  uint64_t retired_seq() const { return retired_seq_; }

  // Numbers the rows 1, 2, ... in iteration order; later rows number on from there.
  void renumber() {
    next_seq_ = 0;
    for (uint64_t s = 0; s < capacity_; ++s) {
      if (used(s)) slots_[s].seq = ++next_seq_;
    }
  }

  // Starts fetching the slot where a lookup of id begins, for a caller with other work
  // to do before it looks.
  void prefetch(uint64_t id) const {
    if (capacity_ != 0) __builtin_prefetch(&slots_[home(id)]);
  }

  // The row stored under id, or null.
  const Row* find(uint64_t id) const {
    const Slot* slot = find_slot(id);
    return slot != nullptr ? &slot->row : nullptr;
  }

  // Stores a new row. False, and nothing changed, when id is present.
  bool insert(uint64_t id, const Row& row) {
    if (!load(id, row)) return false;
    ++version_;
    return true;
  }

  // As insert, but leaves version alone: for a loader that steps it once for a whole
  // dump.
  bool load(uint64_t id, const Row& row) {
    if ((size_ + 1) * 8 > capacity_ * 7) grow((size_ + 1) * 2);
    uint64_t s = home(id);
    for (; used(s); s = wrap(s + 1)) {
      if (slots_[s].id == id) return false;
    }
    slots_[s].id = id;
    slots_[s].seq = ++next_seq_;
    slots_[s].row = row;
    ++size_;
    if (id < kMaxTrackedId && id > max_id_) max_id_ = id;
    return true;
  }

  // Replaces a stored row; the row it replaced goes to *old when old is not null.
  // False when id is absent.
  bool update(uint64_t id, const Row& row, Row* old = nullptr) {
    Slot* slot = const_cast<Slot*>(find_slot(id));
    if (slot == nullptr) return false;
    if (old != nullptr) *old = std::move(slot->row);
    slot->row = row;
    retired_seq_ = slot->seq;
    slot->seq = ++next_seq_;
    ++version_;
    return true;
  }

  // Removes a stored row; the row goes to *old when old is not null. False when id is
  // absent.
  bool erase(uint64_t id, Row* old = nullptr) {
    if (size_ == 0) return false;
    uint64_t s = home(id);
    for (;; s = wrap(s + 1)) {
      if (!used(s)) return false;
      if (slots_[s].id == id) break;
    }
    if (old != nullptr) *old = std::move(slots_[s].row);
    retired_seq_ = slots_[s].seq;
    // Backward shift: pull later members of the probe run into the hole so that no
    // lookup stops early at it.
    uint64_t hole = s;
    for (uint64_t j = wrap(hole + 1); used(j); j = wrap(j + 1)) {
      uint64_t h = home(slots_[j].id);
      // Move j into the hole unless its home lies cyclically in (hole, j].
      bool stays = hole < j ? (h > hole && h <= j) : (h > hole || h <= j);
      if (stays) continue;
      slots_[hole].id = slots_[j].id;
      slots_[hole].seq = slots_[j].seq;
      slots_[hole].row = std::move(slots_[j].row);
      hole = j;
    }
    slots_[hole].seq = 0;
    slots_[hole].row = Row();
    --size_;
    ++version_;
    return true;
  }

  // Removes every row; neither version nor max_id changes.
  void clear() {
    slots_.reset();
    capacity_ = 0;
    size_ = 0;
  }

  // Makes room for n rows in all without further growth, at a load of at most 0.8, so
  // that a table filled by a dump takes a good many inserts before it must grow.
  void reserve(uint64_t n) {
    if (n * 5 > capacity_ * 4) grow(std::max(n, size_));
  }

  // f(id, row) for every row, in slot order. f must not change the store.
  template <class F>
  void for_each(F&& f) const {
    for (uint64_t s = 0; s < capacity_; ++s) {
      if (used(s)) f(slots_[s].id, slots_[s].row);
    }
  }
  // As for_each, with each row's number: f(id, seq, row).
  template <class F>
  void for_each_numbered(F&& f) const {
    for (uint64_t s = 0; s < capacity_; ++s) {
      if (used(s)) f(slots_[s].id, slots_[s].seq, slots_[s].row);
    }
  }

 private:
  // An id beside its number and row, so that a probe touches one cache line.
  struct Slot {
    uint64_t id = 0;
    uint64_t seq = 0;
    Row row;
  };

  // A slot holds a row when its number is not 0 (numbers start at 1).
  bool used(uint64_t s) const { return slots_[s].seq != 0; }

  const Slot* find_slot(uint64_t id) const {
    if (size_ == 0) return nullptr;
    for (uint64_t s = home(id);; s = wrap(s + 1)) {
      if (!used(s)) return nullptr;
      if (slots_[s].id == id) return &slots_[s];
    }
  }

  // Spreads ids (often consecutive) over the table; the high half of a 128-bit product
  // maps the hash onto any capacity, so the table need not be a power of two.
  uint64_t home(uint64_t id) const {
    uint64_t h = id * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    return static_cast<uint64_t>((static_cast<U128>(h) * capacity_) >> 64);
  }
  uint64_t wrap(uint64_t s) const { return s == capacity_ ? 0 : s; }

  // Rebuilds the table with room for n rows at a load of at most 0.8. It grows again
  // only past 7/8: a table sized for its rows does not rebuild itself at the first
  // insert after it was filled.
  void grow(uint64_t n) {
    uint64_t cap = n + n / 4 + 1;
    if (cap < 16) cap = 16;
    auto old_slots = std::move(slots_);
    uint64_t old_cap = capacity_;
    slots_ = internal::BlockArray<Slot>(cap);
    capacity_ = cap;
    for (uint64_t i = 0; i < old_cap; ++i) {
      if (old_slots[i].seq == 0) continue;
      uint64_t s = home(old_slots[i].id);
      while (used(s)) s = wrap(s + 1);
      slots_[s] = std::move(old_slots[i]);
    }
  }

  uint32_t table_index_;
  Database* database_;
  internal::BlockArray<Slot> slots_;
  uint64_t capacity_ = 0;
  uint64_t size_ = 0;
  uint32_t version_ = 0;
  uint64_t max_id_ = 0;
  uint64_t next_seq_ = 0;     // the number of the last row stored
  uint64_t retired_seq_ = 0;  // see retired_seq()
};

}  // namespace VTES
