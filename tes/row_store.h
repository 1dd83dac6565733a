// The row store of a table: rows by 64-bit row id, with the counters that cursors and
// clients rely on.
//
// `version` changes on every stored insert, erase and update and once per dump read;
// cursors compare it to notice that the table changed under them. `max_id` is the
// largest id below 2^62 ever stored and is never lowered. `checksum` is the sum of the
// digests of the rows stored (row_digest.h), kept as rows come and go.
//
// Rows live in a log: each stored insert or update appends the row with its id at the
// next position, and an erase or update marks the row's old place dead. A row's position
// therefore also tells when it was stored, which is the order the indexes keep among
// entries with equal keys (insertion order, an update moving its row after its equals):
// an index entry holds the row's position, and finds and orders its rows by it. When
// the log is full and enough of it is dead (make_room()), the store compacts it, keeping
// the order of the live rows, and tells its position holders (the indexes) to move
// their positions along (moved_position()). renumber() compacts at once. Iteration
// visits rows in log order.
//
// Lookup by id goes through a hash table of positions in groups of twelve that fill a
// cache line each, with a byte of the id's hash beside each position: a lookup reads
// one group, and the log only at a position whose byte matches. An erased position
// leaves a mark that lookups pass over until the table is rebuilt.
//
// Thread safety: none of its own. The owning database's lock guards it: readers under a
// read guard, changes under the writer's write lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "vornhalt/port/prefetch.h"
#include "vornhalt/tes/block_array.h"
#include "vornhalt/tes/row_digest.h"

namespace VTES {

class Database;

// Ids at or above this are stored but never raise max_id.
inline constexpr uint64_t kMaxTrackedId = uint64_t{1} << 62;

// A position in a store's log; kNoPosition for none.
inline constexpr uint32_t kNoPosition = ~uint32_t{0};
// Positions stay below this, so that the values above are free for an index's own use.
inline constexpr uint32_t kPositionLimit = uint32_t{1} << 31;

// What holds positions of a store and must follow them when the store compacts its log.
class PositionHolder {
 public:
  // Called while the store compacts: the holder replaces each position p it holds by
  // the store's moved_position(p). A position for which live(p) is false holds no row
  // (id_at(p) still names the id whose row was there) and must not be kept as one.
  virtual void positions_moved() = 0;
  // Called when the store has let go of every row: no position held refers to a row
  // any more, and positions are handed out from 0 again.
  virtual void rows_cleared() = 0;

 protected:
  virtual ~PositionHolder() = default;
};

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
  // The sum, modulo 2^64, of row_digest(id, row) over the rows stored.
  uint64_t checksum() const { return checksum_; }
  void bump_version() { ++version_; }
  // Bytes the store holds for its rows (the log, its dead marks and the hash table).
  uint64_t memory_bytes() const {
    return log_.size() * sizeof(Record) + dead_.size() * sizeof(uint64_t) +
           groups_.size() * sizeof(Group);
  }

  // Holders are registered by their owners and must be removed before they go.
  void add_holder(PositionHolder* holder) const { holders_.push_back(holder); }
  void remove_holder(PositionHolder* holder) const { std::erase(holders_, holder); }

  // The position of the row stored under id; kNoPosition when there is none.
  uint32_t position_of(uint64_t id) const {
    const uint32_t* pos = find_pos(id);
    return pos != nullptr ? *pos : kNoPosition;
  }
  // The position of the row that the last insert or update stored, if it is still there;
  // otherwise kNoPosition, or some other position.
  uint32_t last_stored() const { return used_ != 0 ? used_ - 1 : kNoPosition; }
  // The position that the last erase or update took a row from (kNoPosition after a
  // compaction).
  uint32_t retired_position() const { return retired_; }
  // Whether position p holds a stored row.
  bool live(uint32_t p) const { return p < used_ && (dead_[p >> 6] >> (p & 63) & 1) == 0; }
  // The id of the row at p, or of the row that was erased or replaced there (until the
  // log is compacted); 0 beyond the log.
  uint64_t id_at(uint32_t p) const { return p < used_ ? log_[p].id : 0; }
  // The stored row at p, or null.
  const Row* row_at(uint32_t p) const { return live(p) ? &log_[p].row : nullptr; }
  // While holders are told of a compaction: where the row at p moves to. Positions of
  // rows that are gone map between their neighbours' (the mapping never lowers the
  // order of two positions), and those beyond the log to the new end.
  uint32_t moved_position(uint32_t p) const {
    return p < moved_.size() ? moved_[p] : uint32_t(size_);
  }

  // Compacts the log, so that the rows take positions 0, 1, ... in iteration order.
  void renumber() {
    if (dead_count_ != 0) compact();
  }

  // Starts fetching the group where a lookup of id begins, for a caller with other work
  // to do before it looks.
  void prefetch(uint64_t id) const {
    if (groups_.size() != 0) port::prefetch(&groups_[home(mix(id))]);
  }
  // Starts fetching the row stored under id (this waits for the group of its slot) and
  // returns its likely position (kNoPosition when none is seen).
  uint32_t prefetch_row(uint64_t id) const {
    if (size_ == 0) return kNoPosition;
    const uint64_t h = mix(id);
    const Group& group = groups_[home(h)];
    uint32_t likely = kNoPosition;
    for (int i = 0; i < kGroupSlots; ++i) {
      if (group.tag[i] != tag_of(h)) continue;
      port::prefetch(&log_[group.pos[i]]);
      likely = group.pos[i];
    }
    return likely;
  }

  // The row stored under id, or null.
  const Row* find(uint64_t id) const {
    const uint32_t* pos = find_pos(id);
    return pos != nullptr ? &log_[*pos].row : nullptr;
  }

  // Stores a new row. False, and nothing changed, when id is present (or when the store
  // holds kPositionLimit rows).
  bool insert(uint64_t id, const Row& row) {
    if (!load(id, row)) return false;
    ++version_;
    return true;
  }

  // As insert, but leaves version alone: for a loader that steps it once for a whole
  // dump.
  bool load(uint64_t id, const Row& row) {
    if (find_pos(id) != nullptr || !make_room()) return false;
    if ((size_ + marked_ + 1) * 8 > slots() * 7) {
      // Clearing the marks makes room while the rows alone fill at most 13/16 of the
      // table; otherwise the table grows by an eighth of the rows.
      rehash((size_ + 1) * 16 <= slots() * 13 ? groups_.size() : groups_for(size_ + size_ / 8 + 1));
    }
    const uint32_t p = append(id, row);
    place(id, p);
    ++size_;
    checksum_ += row_digest(id, row);
    if (id < kMaxTrackedId && id > max_id_) max_id_ = id;
    return true;
  }

  // Replaces a stored row; the row it replaced goes to *old when old is not null.
  // False when id is absent.
  bool update(uint64_t id, const Row& row, Row* old = nullptr) {
    // The slot stays where it is if the log is compacted; only its position moves.
    uint32_t* pos = const_cast<uint32_t*>(find_pos(id));
    if (pos == nullptr || !make_room()) return false;
    checksum_ += row_digest(id, row) - row_digest(id, log_[*pos].row);
    if (old != nullptr) *old = std::move(log_[*pos].row);
    retire(*pos);
    *pos = append(id, row);
    ++version_;
    return true;
  }

  // Removes a stored row; the row goes to *old when old is not null. False when id is
  // absent.
  bool erase(uint64_t id, Row* old = nullptr) {
    uint32_t* pos = const_cast<uint32_t*>(find_pos(id));
    if (pos == nullptr) return false;
    checksum_ -= row_digest(id, log_[*pos].row);
    if (old != nullptr) *old = std::move(log_[*pos].row);
    retire(*pos);
    // A group that has a free slot never overflowed into the next, so the slot can be
    // freed outright; otherwise it is marked, so that lookups go on past it.
    const size_t at =
        size_t(reinterpret_cast<const char*>(pos) - reinterpret_cast<const char*>(groups_.get()));
    Group& g = groups_[at / sizeof(Group)];
    const size_t slot = size_t(pos - g.pos);
    if (std::find(g.tag, g.tag + kGroupSlots, kFree) != g.tag + kGroupSlots) {
      g.tag[slot] = kFree;
    } else {
      g.tag[slot] = kMarked;
      ++marked_;
    }
    --size_;
    ++version_;
    return true;
  }

  // Removes every row and tells the holders; neither version nor max_id changes.
  void clear() {
    for (PositionHolder* holder : holders_) holder->rows_cleared();
    log_.reset();
    dead_.clear();
    groups_.reset();
    used_ = 0;
    size_ = 0;
    dead_count_ = 0;
    marked_ = 0;
    retired_ = kNoPosition;
    checksum_ = 0;
  }

  // Makes room for n rows in all without further growth, so that a table filled by a
  // dump takes them without moving its log or rebuilding its hash table.
  void reserve(uint64_t n) {
    n = std::min<uint64_t>(n, kPositionLimit);
    if (n > log_.size()) resize_log(n);
    if ((n + marked_) * 8 > slots() * 7) rehash(groups_for(std::max(n, size_)));
  }

  // f(id, row) for every row, in log order. f must not change the store.
  template <class F>
  void for_each(F&& f) const {
    for_each_numbered([&](uint64_t id, uint32_t, const Row& row) { f(id, row); });
  }
  // As for_each, with each row's position: f(id, position, row).
  template <class F>
  void for_each_numbered(F&& f) const {
    for (uint32_t p = 0; p < used_; ++p) {
      if (live(p)) f(log_[p].id, p, log_[p].row);
    }
  }

 private:
  struct Record {
    uint64_t id = 0;
    Row row;
  };

  // Twelve positions and a tag byte for each: kFree, kMarked (erased; lookups go on
  // past it) or a byte of the hash of the id stored there.
  static constexpr int kGroupSlots = 12;
  static constexpr uint8_t kFree = 0;
  static constexpr uint8_t kMarked = 1;
  struct alignas(64) Group {
    uint8_t tag[kGroupSlots] = {};
    uint32_t pos[kGroupSlots] = {};
  };

  static uint64_t mix(uint64_t id) {
    uint64_t h = id * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 32);
  }
  // The high half of a 128-bit product maps the hash onto any number of groups.
  size_t home(uint64_t h) const { return size_t((static_cast<U128>(h) * groups_.size()) >> 64); }
  static uint8_t tag_of(uint64_t h) {
    const uint8_t t = uint8_t(h);
    return t < 2 ? uint8_t(t + 2) : t;
  }
  size_t next(size_t g) const { return g + 1 == groups_.size() ? 0 : g + 1; }

  const uint32_t* find_pos(uint64_t id) const {
    if (size_ == 0) return nullptr;
    const uint64_t h = mix(id);
    const uint8_t t = tag_of(h);
    for (size_t g = home(h);; g = next(g)) {
      const Group& group = groups_[g];
      bool free = false;
      for (int i = 0; i < kGroupSlots; ++i) {
        if (group.tag[i] == t && log_[group.pos[i]].id == id) return &group.pos[i];
        free |= group.tag[i] == kFree;
      }
      // The table always has free slots, so every probe ends.
      if (free) return nullptr;
    }
  }

  // Puts position p for id (which is absent) into the first free or marked slot of
  // its probe.
  void place(uint64_t id, uint32_t p) {
    const uint64_t h = mix(id);
    for (size_t g = home(h);; g = next(g)) {
      Group& group = groups_[g];
      for (int i = 0; i < kGroupSlots; ++i) {
        if (group.tag[i] > kMarked) continue;
        if (group.tag[i] == kMarked) --marked_;
        group.tag[i] = tag_of(h);
        group.pos[i] = p;
        return;
      }
    }
  }

  uint64_t slots() const { return groups_.size() * kGroupSlots; }
  // Groups enough for n rows at a load of at most 7/8.
  static uint64_t groups_for(uint64_t n) {
    return std::max<uint64_t>(4, (n * 8 / 7 + kGroupSlots) / kGroupSlots);
  }

  // Rebuilds the hash table in this many groups, without marks.
  void rehash(uint64_t groups) {
    groups_ = internal::BlockArray<Group>(groups);
    marked_ = 0;
    for (uint32_t p = 0; p < used_; ++p) {
      if (live(p)) place(log_[p].id, p);
    }
  }

  void retire(uint32_t p) {
    dead_[p >> 6] |= uint64_t{1} << (p & 63);
    ++dead_count_;
    retired_ = p;
  }

  uint32_t append(uint64_t id, const Row& row) {
    log_[used_].id = id;
    log_[used_].row = row;
    return used_++;
  }

  // Ensures a free position at the end of the log: compacts a log whose dead records
  // are half its room (room_for()) or more, and grows it by that room otherwise. False
  // when the store is full. A large log therefore holds at most about an eighth more
  // records than rows, whatever the mix of changes, and each compaction, which moves
  // every row and the indexes' positions once, comes after at least half a room of
  // records added since the one before.
  bool make_room() {
    if (used_ < log_.size()) return true;
    const uint64_t room = room_for(used_);
    if (dead_count_ != 0 && (dead_count_ * 2 >= room || used_ == kPositionLimit)) {
      compact();
      return true;
    }
    if (used_ == kPositionLimit) return false;
    resize_log(std::min<uint64_t>(kPositionLimit, used_ + room));
    return true;
  }

  void resize_log(uint64_t n) {
    internal::BlockArray<Record> bigger(n);
    for (uint32_t p = 0; p < used_; ++p) bigger[p] = std::move(log_[p]);
    log_ = std::move(bigger);
    dead_.resize((n + 63) / 64);
  }

  // Moves the live rows down to positions 0, 1, ... keeping their order, and moves
  // every position held (the holders', the hash table's) with them.
  void compact() {
    moved_ = internal::BlockArray<uint32_t>(used_);
    uint32_t to = 0;
    for (uint32_t p = 0; p < used_; ++p) {
      moved_[p] = to;
      to += live(p);
    }
    for (PositionHolder* holder : holders_) holder->positions_moved();
    for (size_t g = 0; g < groups_.size(); ++g) {
      Group& group = groups_[g];
      for (int i = 0; i < kGroupSlots; ++i) {
        if (group.tag[i] > kMarked) group.pos[i] = moved_position(group.pos[i]);
      }
    }
    to = 0;
    for (uint32_t p = 0; p < used_; ++p) {
      if (live(p)) log_[to++] = std::move(log_[p]);
    }
    for (uint32_t p = to; p < used_; ++p) log_[p] = Record();
    used_ = to;
    std::fill(dead_.begin(), dead_.end(), 0);
    dead_count_ = 0;
    retired_ = kNoPosition;
    moved_.reset();
    // A log left mostly empty by erasures shrinks to an eighth of room above its rows.
    if (log_.size() > uint64_t{used_} + 2 * room_for(used_))
      resize_log(uint64_t{used_} + room_for(used_));
  }

  // The log's room above n records: an eighth of them, but as many as there are up to
  // kMinRoom (128 kB of 16-byte records), so that a middling table does not compact
  // every few transactions and a small one still only doubles.
  static constexpr uint64_t kMinRoom = 8192;
  static uint64_t room_for(uint64_t n) {
    return std::max<uint64_t>({16, n / 8, std::min<uint64_t>(n, kMinRoom)});
  }

  uint32_t table_index_;
  Database* database_;
  internal::BlockArray<Record> log_;  // its size is the log's capacity
  std::vector<uint64_t> dead_;        // a bit per position of the log: gone
  internal::BlockArray<Group> groups_;
  // While compacting: moved_position() of each position (pages of their own, given back
  // to the system afterwards rather than left as a hole in the heap).
  internal::BlockArray<uint32_t> moved_;
  mutable std::vector<PositionHolder*> holders_;
  uint32_t used_ = 0;  // positions of the log taken
  uint64_t size_ = 0;
  uint64_t dead_count_ = 0;  // positions taken whose rows are gone
  uint64_t marked_ = 0;      // marked slots of the hash table
  uint32_t retired_ = kNoPosition;
  uint32_t version_ = 0;
  uint64_t max_id_ = 0;
  uint64_t checksum_ = 0;
};

}  // namespace VTES
