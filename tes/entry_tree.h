// EntryTree<Fields>: the ordered multiset behind an index, of a key's fields each with
// a 32-bit reference to its row, as a B+tree whose leaves hold the entries in arrays.
//
// Entries order by (fields, reference): entries with equal fields keep the order of
// their references, which the index hands out in the order it adds rows (see
// row_store.h; an insert goes after every entry not above it). Erasing an entry whose
// reference is known is one descent, however many entries share its fields. Leaves are chained, so
// a walk is a scan of arrays; a bulk load sorts the entries in place inside full leaves. Erasing
// never merges nodes: a leaf that empties stays in the tree and walks skip it, which keeps erasure
// a local array move (a rebuild from the table, as a reload does, compacts the tree again). An
// insert into a full leaf first moves entries to a neighbour with room, and splits only when
// there is none, so the room that erases leave is filled again.
//
// Lookups take a "before" predicate instead of a key, so that callers can search with
// bound keys that sort between stored entries: the search finds the first entry for
// which before(fields) is false, where before must be true for a prefix of the order.
//
// Thread safety: none; the database's lock guards the index that owns the tree.
#pragma once

#include <algorithm>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vornhalt/port/prefetch.h"
#include "vornhalt/tes/block_array.h"

namespace VTES::internal {

template <class Fields>
class EntryTree {
 public:
  struct Entry {
    Fields fields{};
    uint32_t ref = 0;
  };

 private:
  static constexpr int kLeafCapacity = 64;
  static constexpr int kInnerCapacity = 64;  // separators; one more child

  // (fields, ref) order.
  static bool less(const Fields& af, uint32_t ar, const Fields& bf, uint32_t br) {
    const auto c = af <=> bf;  // one pass over the fields (tuples fall back on <)
    return c < 0 || (c == 0 && ar < br);
  }

  using Separator = Entry;
  struct Node {
    explicit Node(bool is_leaf) : leaf(is_leaf) {}
    bool leaf;
    int count = 0;  // entries of a leaf, separators of an inner node
  };
  struct Leaf : Node {
    Leaf() : Node(true) {}
    Leaf* next = nullptr;
    Entry entries[kLeafCapacity];
  };
  struct Inner : Node {
    Inner() : Node(false) {}
    // Every entry under children[i] is <= keys[i] <= every entry under children[i + 1].
    Separator keys[kInnerCapacity];
    Node* children[kInnerCapacity + 1] = {};
  };

 public:
  // A position: an entry, or the end (null leaf).
  class Iterator {
   public:
    Iterator() = default;
    uint32_t ref() const { return leaf_->entries[pos_].ref; }
    const Fields& fields() const { return leaf_->entries[pos_].fields; }
    Iterator& operator++() {
      ++pos_;
      settle();
      return *this;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) {
      return a.leaf_ == b.leaf_ && a.pos_ == b.pos_;
    }

   private:
    friend class EntryTree;
    Iterator(const Leaf* leaf, int pos) : leaf_(leaf), pos_(pos) { settle(); }
    // Moves past the end of a leaf (and past empty leaves) to the next entry.
    void settle() {
      while (leaf_ != nullptr && pos_ >= leaf_->count) {
        leaf_ = leaf_->next;
        pos_ = 0;
      }
    }
    const Leaf* leaf_ = nullptr;
    int pos_ = 0;
  };

  EntryTree() = default;
  EntryTree(const EntryTree&) = delete;
  EntryTree& operator=(const EntryTree&) = delete;
  ~EntryTree() { clear(); }

  uint64_t size() const { return size_; }
  // Bytes held in nodes.
  uint64_t memory_bytes() const {
    return leaf_pool_.bytes() + inner_pool_.bytes() + slab_.size() * sizeof(Leaf);
  }

  Iterator begin() const { return Iterator(first_leaf(), 0); }
  Iterator end() const { return Iterator(); }

  // The first entry for which before(fields) is false.
  template <class Before>
  Iterator find_first(Before before) const {
    return find_key([&](const Fields& f, uint32_t) { return before(f); });
  }

  // Where a fetch hint led: the leaf in which an entry is or would go, from which an
  // insert or erase of that entry can start instead of descending again. A finger stays
  // safe to use until the tree is cleared or assigned (nodes are never freed one by one),
  // and each use checks that the entry belongs in the leaf, so one that has gone stale
  // through other changes only costs the descent it meant to save.
  struct Finger {
    const void* leaf = nullptr;
    uint64_t generation = 0;
  };

  // Starts fetching the leaf where (fields, ref) is or would go, and returns it as a
  // finger (a hint: the descent reads only inner nodes, which are mostly in the cache,
  // and counts the levels rather than read the leaf to learn that it is one).
  Finger prefetch(const Fields& fields, uint32_t ref) const {
    if (root_ == nullptr) return {};
    const Node* n = root_;
    auto before = [&](const Fields& f, uint32_t r) { return less(f, r, fields, ref); };
    for (int level = height_; level > 1; --level) {
      const Inner* in = static_cast<const Inner*>(n);
      n = in->children[child_index(in, before)];
    }
    port::prefetch_range(n, sizeof(Leaf));
    return Finger{n, generation_};
  }

  // Adds an entry after every entry not above (fields, ref).
  void insert(const Fields& fields, uint32_t ref) {
    if (root_ == nullptr) {
      root_ = new_leaf();
      height_ = 1;
    }
    Separator up;
    Node* right = insert_into(root_, Entry{fields, ref}, up);
    if (right != nullptr) {
      Inner* top = new_inner();
      top->children[0] = root_;
      top->keys[0] = up;
      top->children[1] = right;
      top->count = 1;
      root_ = top;
      ++height_;
    }
    ++size_;
  }

  // The same, starting from a finger where it can: the leaf has room, and entries of
  // its own on either side of the new one (at its edges the entry may belong in a
  // neighbour, which only the separators above tell).
  void insert(const Fields& fields, uint32_t ref, Finger finger) {
    if (Leaf* leaf = usable(finger); leaf != nullptr && leaf->count < kLeafCapacity) {
      auto after = [&](const Fields& f, uint32_t r) { return !less(fields, ref, f, r); };
      const int pos = partition(leaf->entries, leaf->count, after);
      if (pos > 0 && pos < leaf->count) {
        insert_entry(leaf, pos, Entry{fields, ref});
        ++size_;
        return;
      }
    }
    insert(fields, ref);
  }

  // Removes the entries with these fields and this reference. Returns whether it
  // removed any.
  bool erase(const Fields& fields, uint32_t ref) { return erase(fields, ref, Finger()); }
  // The same, starting from a finger where the leaf holds the entry after one below it.
  bool erase(const Fields& fields, uint32_t ref, Finger finger) {
    auto before = [&](const Fields& f, uint32_t r) { return less(f, r, fields, ref); };
    Iterator it;
    if (const Leaf* leaf = usable(finger)) {
      const int pos = partition(leaf->entries, leaf->count, before);
      if (pos > 0 && pos < leaf->count && leaf->entries[pos].ref == ref &&
          (leaf->entries[pos].fields <=> fields) == 0)
        it = Iterator(leaf, pos);
    }
    if (it.leaf_ == nullptr) it = find_key(before);
    bool removed = false;
    while (it.leaf_ != nullptr && it.ref() == ref && (it.fields() <=> fields) == 0) {
      remove_at(it);
      removed = true;
    }
    return removed;
  }

  // Removes every entry with these fields whose reference r gives doomed(r) (a walk of
  // the entries with equal fields, calling doomed once for each).
  template <class Doomed>
  void erase_if(const Fields& fields, Doomed doomed) {
    Iterator it = find_first([&](const Fields& f) { return f < fields; });
    while (it.leaf_ != nullptr && !(fields < it.fields())) {
      if (doomed(it.ref())) {
        remove_at(it);
      } else {
        ++it;
      }
    }
  }

  // Replaces every reference r by moved(r) and then drops the entries (fields, r) for
  // which kept(fields, r) is false. moved must never lower the order of two references,
  // so that the entries stay in order. Leaves left sparse are packed again (which lets
  // every finger go).
  template <class Kept, class Moved>
  void move_refs(Kept kept, Moved moved) {
    if (root_ == nullptr) return;
    if (size_ >= (slab_.size() + leaf_pool_.taken()) * kRepackWhenBelow) {
      move_refs(root_, kept, moved);
    } else {
      repack_moving(kept, moved);
    }
  }
  void clear() {
    ++generation_;
    root_ = nullptr;
    height_ = 0;
    leaf_pool_.clear();
    inner_pool_.clear();
    slab_.reset();
    size_ = 0;
  }

  // Replaces the contents by n entries: produce(emit) calls emit(fields, ref) once
  // for each, in any order, and must emit the same entries each time it is called (it
  // may be called more than once). The entries are sorted where they land, in full
  // leaves, so the load needs no memory beyond the tree's own and a table of the
  // distinct leading fields.
  template <class Produce>
  void assign(uint64_t n, Produce&& produce) {
    clear();
    if (n == 0) return;
    const uint64_t slab_leaves = (n + kLeafCapacity - 1) / kLeafCapacity;
    slab_ = BlockArray<Leaf>(slab_leaves);
    uint64_t filled = 0;
    if constexpr (kBucketable) filled = fill_by_lead(n, produce);
    if (filled == 0) {
      produce([&](const Fields& fields, uint32_t ref) {
        if (filled < n) *SlabIterator{slab_.get(), std::ptrdiff_t(filled++)} = Entry{fields, ref};
      });
      SlabIterator first{slab_.get(), 0};
      std::sort(first, first + std::ptrdiff_t(filled), entry_less);
    }
    for (uint64_t k = 0; k < slab_leaves; ++k) {
      const uint64_t at = k * kLeafCapacity;
      slab_[k].count = int(std::min<uint64_t>(kLeafCapacity, filled > at ? filled - at : 0));
    }
    link_slab(std::max<uint64_t>(1, (filled + kLeafCapacity - 1) / kLeafCapacity));
    size_ = filled;
  }

 private:
  // Leaves that a repacking fills to this many entries, leaving room for inserts in
  // random places to land without splits until the next repacking.
  static constexpr int kRepackedEntries = kLeafCapacity * 7 / 8;
  // The average entries per leaf below which moving the references repacks.
  static constexpr int kRepackWhenBelow = kLeafCapacity * 7 / 8;

  // move_refs for a tree whose splits and erasures have left the leaves less than
  // kRepackWhenBelow full on average: the entries kept go, in order and moved, into a
  // new slab of leaves kRepackedEntries full, and the old nodes are let go. The store
  // moves its positions (and so calls move_refs) when it compacts its log, which also
  // bounds how far the leaves can empty before they are packed again.
  template <class Kept, class Moved>
  void repack_moving(Kept& kept, Moved& moved) {
    BlockArray<Leaf> slab((size_ + kRepackedEntries - 1) / kRepackedEntries);
    uint64_t k = 0, n = 0;
    for (const Leaf* leaf = first_leaf(); leaf != nullptr; leaf = leaf->next) {
      for (int i = 0; i < leaf->count; ++i) {
        const Entry& e = leaf->entries[i];
        if (!kept(e.fields, e.ref)) continue;
        if (slab[k].count == kRepackedEntries) ++k;
        slab[k].entries[slab[k].count++] = Entry{e.fields, moved(e.ref)};
        ++n;
      }
    }
    if (n == 0) {
      clear();
      return;
    }
    leaf_pool_.clear();
    inner_pool_.clear();
    slab_ = std::move(slab);
    ++generation_;
    link_slab(k + 1);
    size_ = n;
  }

  // Chains the first `slab_leaves` leaves of the slab, whose counts are set, and builds
  // the inner levels above them (leaves beyond them stay empty and out of the tree).
  void link_slab(uint64_t slab_leaves) {
    std::vector<Node*> level;
    std::vector<Separator> firsts;
    level.reserve(slab_leaves);
    firsts.reserve(slab_leaves);
    for (uint64_t k = 0; k < slab_leaves; ++k) {
      Leaf* leaf = &slab_[k];
      if (k + 1 < slab_leaves) leaf->next = &slab_[k + 1];
      level.push_back(leaf);
      firsts.push_back(leaf->entries[0]);
    }
    height_ = 1;
    while (level.size() > 1) {
      ++height_;
      std::vector<Node*> up;
      std::vector<Separator> up_firsts;
      for (size_t i = 0; i < level.size(); i += kInnerCapacity + 1) {
        Inner* in = new_inner();
        size_t m = std::min<size_t>(kInnerCapacity + 1, level.size() - i);
        for (size_t j = 0; j < m; ++j) {
          in->children[j] = level[i + j];
          if (j > 0) in->keys[j - 1] = firsts[i + j];
        }
        in->count = int(m - 1);
        up.push_back(in);
        up_firsts.push_back(firsts[i]);
      }
      level = std::move(up);
      firsts = std::move(up_firsts);
    }
    root_ = level[0];
  }

 private:
  // Entry i of the slab of leaves of a bulk load, as a random access iterator, so that
  // the entries can be sorted where they are.
  struct SlabIterator {
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = Entry*;
    using reference = Entry&;

    Leaf* base = nullptr;
    difference_type i = 0;

    reference operator*() const { return base[i / kLeafCapacity].entries[i % kLeafCapacity]; }
    pointer operator->() const { return &**this; }
    reference operator[](difference_type d) const { return *(*this + d); }
    SlabIterator& operator++() {
      ++i;
      return *this;
    }
    SlabIterator operator++(int) {
      SlabIterator t = *this;
      ++i;
      return t;
    }
    SlabIterator& operator--() {
      --i;
      return *this;
    }
    SlabIterator operator--(int) {
      SlabIterator t = *this;
      --i;
      return t;
    }
    SlabIterator& operator+=(difference_type d) {
      i += d;
      return *this;
    }
    SlabIterator& operator-=(difference_type d) {
      i -= d;
      return *this;
    }
    friend SlabIterator operator+(SlabIterator a, difference_type d) { return a += d; }
    friend SlabIterator operator+(difference_type d, SlabIterator a) { return a += d; }
    friend SlabIterator operator-(SlabIterator a, difference_type d) { return a -= d; }
    friend difference_type operator-(SlabIterator a, SlabIterator b) { return a.i - b.i; }
    friend bool operator==(SlabIterator a, SlabIterator b) { return a.i == b.i; }
    friend auto operator<=>(SlabIterator a, SlabIterator b) { return a.i <=> b.i; }
  };

  static constexpr auto entry_less = [](const Entry& a, const Entry& b) {
    return less(a.fields, a.ref, b.fields, b.ref);
  };

  // A bulk load counts the entries of each distinct leading field, places every entry
  // straight into its field's run of the slab, and sorts each run on its own: runs are
  // short and sort in the cache, where one sort of the whole slab would wander over all
  // of it. The runs usually arrive sorted (the rows come in the order of their numbers),
  // and then need no sort at all.
  using Lead = std::remove_cvref_t<decltype(std::get<0>(std::declval<const Fields&>()))>;
  static constexpr bool kBucketable = requires(const Lead& a) {
    { std::hash<Lead>()(a) } -> std::convertible_to<size_t>;
    { a == a } -> std::convertible_to<bool>;
    { a < a } -> std::convertible_to<bool>;
  };

  // The distinct leading fields of a load, each with its count and then its run's next
  // free place (open addressing, at most half full).
  struct LeadTable {
    struct Slot {
      Lead lead{};
      uint64_t count = 0;  // 0: free
      uint64_t end = 0;    // one past the last place of the lead's run
    };
    std::vector<Slot> slots;
    uint64_t used = 0;

    explicit LeadTable(size_t capacity) : slots(capacity) {}
    size_t home(const Lead& lead) const {
      return size_t((uint64_t(std::hash<Lead>()(lead)) * 0x9E3779B97F4A7C15ull) >> 32) &
             (slots.size() - 1);
    }
    // The slot of lead, or of the free place where it would go.
    Slot& find(const Lead& lead) {
      size_t s = home(lead);
      while (slots[s].count != 0 && !(slots[s].lead == lead)) s = (s + 1) & (slots.size() - 1);
      return slots[s];
    }
    void grow() {
      std::vector<Slot> old = std::move(slots);
      slots.assign(old.size() * 2, Slot());
      for (Slot& e : old) {
        if (e.count != 0) find(e.lead) = std::move(e);
      }
    }
  };

  // Fills the slab by leading field; 0 when the fields are too varied for runs to pay
  // (or when produce did not repeat itself), and the slab is then left to the caller.
  template <class Produce>
  uint64_t fill_by_lead(uint64_t n, Produce& produce) {
    // Runs of eight entries or more on average, else a plain sort is as good.
    const uint64_t most = std::max<uint64_t>(n / 8, 16);
    LeadTable table(1024);
    uint64_t counted = 0;
    bool varied = false;
    produce([&](const Fields& fields, uint32_t) {
      if (varied || counted == n) return;
      ++counted;
      const Lead& lead = std::get<0>(fields);
      auto* slot = &table.find(lead);
      if (slot->count == 0) {
        if (table.used == most) {
          varied = true;
          return;
        }
        if ((table.used + 1) * 2 > table.slots.size()) {
          table.grow();
          slot = &table.find(lead);
        }
        slot->lead = lead;
        ++table.used;
      }
      ++slot->count;
    });
    if (varied) return 0;
    // Runs in the order of their leading fields; each slot's count becomes its run's
    // first place.
    std::vector<typename LeadTable::Slot*> order;
    order.reserve(table.used);
    for (auto& slot : table.slots) {
      if (slot.count != 0) order.push_back(&slot);
    }
    std::sort(order.begin(), order.end(),
              [](const auto* a, const auto* b) { return a->lead < b->lead; });
    uint64_t at = 0;
    for (auto* slot : order) {
      const uint64_t count = slot->count;
      slot->count = at + 1;  // kept above 0 so that the slot stays in use
      at += count;
      slot->end = at;
    }
    bool repeated = true;
    uint64_t placed = 0;
    produce([&](const Fields& fields, uint32_t ref) {
      if (!repeated || placed == counted) return;
      auto& slot = table.find(std::get<0>(fields));
      if (slot.count == 0 || slot.count > slot.end) {
        repeated = false;
        return;
      }
      ++placed;
      *SlabIterator{slab_.get(), std::ptrdiff_t(slot.count++ - 1)} = Entry{fields, ref};
    });
    // Every run must have been filled exactly.
    for (size_t k = 0; repeated && k < order.size(); ++k)
      repeated = order[k]->count - 1 == order[k]->end;
    if (!repeated || placed != counted) return 0;
    uint64_t begin = 0;
    for (const auto* slot : order) {
      SlabIterator first{slab_.get(), std::ptrdiff_t(begin)};
      SlabIterator last{slab_.get(), std::ptrdiff_t(slot->end)};
      if (!std::is_sorted(first, last, entry_less)) std::sort(first, last, entry_less);
      begin = slot->end;
    }
    return counted;
  }

  // The first entry for which before(fields, ref) is false.
  template <class Before>
  Iterator find_key(Before before) const {
    if (root_ == nullptr) return end();
    const Node* n = root_;
    while (!n->leaf) {
      const Inner* in = static_cast<const Inner*>(n);
      n = in->children[child_index(in, before)];
    }
    const Leaf* leaf = static_cast<const Leaf*>(n);
    return Iterator(leaf, partition(leaf->entries, leaf->count, before));
  }

  // Number of leading items x (separators or entries, in order) with before(x). The
  // lines of the array are fetched together first: a binary search of a node that is
  // not in the cache would otherwise wait for each of its probes in turn.
  template <class Item, class Before>
  static int partition(const Item* items, int count, Before& before) {
    port::prefetch_range(items, sizeof(Item) * size_t(count));
    // Halving without branches on the comparisons: in a node that is in the cache a
    // mispredicted branch at every probe would cost more than the probes.
    if (count == 0) return 0;
    const Item* base = items;
    for (int n = count; n > 1;) {
      const int half = n / 2;
      base = before(base[half].fields, base[half].ref) ? base + half : base;
      n -= half;
    }
    return int(base - items) + int(before(base->fields, base->ref));
  }

  // The child of an inner node to descend to: the child pointers are fetched together
  // with the separators, so that a node out of the cache costs one wait, not two.
  template <class Before>
  static int child_index(const Inner* in, Before& before) {
    port::prefetch_range(in->children, sizeof(Node*) * size_t(in->count + 1));
    return partition(in->keys, in->count, before);
  }

  void remove_at(Iterator& it) {
    Leaf* leaf = const_cast<Leaf*>(it.leaf_);
    std::move(leaf->entries + it.pos_ + 1, leaf->entries + leaf->count, leaf->entries + it.pos_);
    --leaf->count;
    leaf->entries[leaf->count] = Entry();
    --size_;
    it.settle();
  }

  const Leaf* first_leaf() const {
    const Node* n = root_;
    if (n == nullptr) return nullptr;
    while (!n->leaf) n = static_cast<const Inner*>(n)->children[0];
    return static_cast<const Leaf*>(n);
  }

  // The finger's leaf, or null when the finger is from before the nodes were let go.
  Leaf* usable(Finger finger) const {
    if (finger.leaf == nullptr || finger.generation != generation_) return nullptr;
    return const_cast<Leaf*>(static_cast<const Leaf*>(finger.leaf));
  }

  // Inserts below n; when n splits, returns the new right sibling and sets up to the
  // separator between them.
  Node* insert_into(Node* n, const Entry& e, Separator& up) {
    // x <= e
    auto after = [&](const Fields& f, uint32_t r) { return !less(e.fields, e.ref, f, r); };
    if (n->leaf) {
      Leaf* leaf = static_cast<Leaf*>(n);
      int pos = partition(leaf->entries, leaf->count, after);
      if (leaf->count < kLeafCapacity) {
        insert_entry(leaf, pos, e);
        return nullptr;
      }
      Leaf* right = new_leaf();
      const int half = kLeafCapacity / 2;
      std::move(leaf->entries + half, leaf->entries + kLeafCapacity, right->entries);
      right->count = kLeafCapacity - half;
      leaf->count = half;
      for (int i = half; i < kLeafCapacity; ++i) leaf->entries[i] = Entry();
      right->next = leaf->next;
      leaf->next = right;
      if (pos <= half) {
        insert_entry(leaf, pos, e);
      } else {
        insert_entry(right, pos - half, e);
      }
      up = right->entries[0];
      return right;
    }
    Inner* in = static_cast<Inner*>(n);
    int child = child_index(in, after);
    if (in->children[child]->leaf && shift_to_neighbour(in, child)) child = child_index(in, after);
    Separator child_up;
    Node* child_right = insert_into(in->children[child], e, child_up);
    if (child_right == nullptr) return nullptr;
    if (in->count < kInnerCapacity) {
      insert_child(in, child, child_up, child_right);
      return nullptr;
    }
    // Split: the middle separator moves up; the upper half moves right.
    Separator keys[kInnerCapacity + 1];
    Node* children[kInnerCapacity + 2];
    std::move(in->keys, in->keys + child, keys);
    keys[child] = child_up;
    std::move(in->keys + child, in->keys + in->count, keys + child + 1);
    std::copy(in->children, in->children + child + 1, children);
    children[child + 1] = child_right;
    std::copy(in->children + child + 1, in->children + in->count + 1, children + child + 2);
    const int total = kInnerCapacity + 1;  // separators now
    const int mid = total / 2;
    Inner* right = new_inner();
    in->count = mid;
    std::move(keys, keys + mid, in->keys);
    std::copy(children, children + mid + 1, in->children);
    for (int i = mid; i < kInnerCapacity; ++i) in->keys[i] = Separator();
    std::fill(in->children + mid + 1, in->children + kInnerCapacity + 1, nullptr);
    right->count = total - mid - 1;
    std::move(keys + mid + 1, keys + total, right->keys);
    std::copy(children + mid + 1, children + total + 1, right->children);
    up = keys[mid];
    return right;
  }

  // Makes room in a full leaf, children[child] of in, by moving entries to a neighbour
  // under the same parent that has room, so that both end about equally full, and moving
  // the separator between them along. A leaf then splits only when its neighbours are
  // full too, which keeps leaves well filled under inserts in random places (and fills
  // again the room that erases leave). Returns whether it moved any.
  static bool shift_to_neighbour(Inner* in, int child) {
    Leaf* leaf = static_cast<Leaf*>(in->children[child]);
    if (leaf->count < kLeafCapacity) return false;
    constexpr int kRoomWorthMoving = 4;
    if (child < in->count) {
      Leaf* right = static_cast<Leaf*>(in->children[child + 1]);
      const int m = (leaf->count - right->count) / 2;
      if (m >= kRoomWorthMoving) {
        std::move_backward(right->entries, right->entries + right->count,
                           right->entries + right->count + m);
        std::move(leaf->entries + leaf->count - m, leaf->entries + leaf->count, right->entries);
        std::fill(leaf->entries + leaf->count - m, leaf->entries + leaf->count, Entry());
        leaf->count -= m;
        right->count += m;
        in->keys[child] = right->entries[0];
        return true;
      }
    }
    if (child > 0) {
      Leaf* left = static_cast<Leaf*>(in->children[child - 1]);
      const int m = (leaf->count - left->count) / 2;
      if (m >= kRoomWorthMoving) {
        std::move(leaf->entries, leaf->entries + m, left->entries + left->count);
        std::move(leaf->entries + m, leaf->entries + leaf->count, leaf->entries);
        std::fill(leaf->entries + leaf->count - m, leaf->entries + leaf->count, Entry());
        leaf->count -= m;
        left->count += m;
        in->keys[child - 1] = leaf->entries[0];
        return true;
      }
    }
    return false;
  }

  template <class Kept, class Moved>
  void move_refs(Node* n, Kept& kept, Moved& moved) {
    if (!n->leaf) {
      Inner* in = static_cast<Inner*>(n);
      for (int i = 0; i < in->count; ++i) in->keys[i].ref = moved(in->keys[i].ref);
      for (int i = 0; i <= in->count; ++i) move_refs(in->children[i], kept, moved);
      return;
    }
    Leaf* leaf = static_cast<Leaf*>(n);
    int to = 0;
    for (int i = 0; i < leaf->count; ++i) {
      if (!kept(std::as_const(leaf->entries[i].fields), leaf->entries[i].ref)) continue;
      leaf->entries[to] = leaf->entries[i];
      leaf->entries[to++].ref = moved(leaf->entries[i].ref);
    }
    for (int i = to; i < leaf->count; ++i) leaf->entries[i] = Entry();
    size_ -= uint64_t(leaf->count - to);
    leaf->count = to;
  }

  static void insert_entry(Leaf* leaf, int pos, const Entry& e) {
    std::move_backward(leaf->entries + pos, leaf->entries + leaf->count,
                       leaf->entries + leaf->count + 1);
    leaf->entries[pos] = e;
    ++leaf->count;
  }

  static void insert_child(Inner* in, int child, const Separator& key, Node* right) {
    std::move_backward(in->keys + child, in->keys + in->count, in->keys + in->count + 1);
    std::move_backward(in->children + child + 1, in->children + in->count + 1,
                       in->children + in->count + 2);
    in->keys[child] = key;
    in->children[child + 1] = right;
    ++in->count;
  }

  // Nodes are never freed one by one (erasure does not merge), so they come from
  // blocks that grow with the tree and go all together.
  template <class N>
  class Pool {
   public:
    N* take() {
      if (blocks_.empty() || used_ == blocks_.back().size()) {
        const size_t n = blocks_.empty() ? 4 : std::min(blocks_.back().size() * 2, kMaxBlock);
        blocks_.emplace_back(n);
        used_ = 0;
      }
      return &blocks_.back()[used_++];
    }
    void clear() {
      blocks_.clear();
      used_ = 0;
    }
    uint64_t bytes() const {
      uint64_t n = 0;
      for (const auto& b : blocks_) n += b.size();
      return n * sizeof(N);
    }
    // Nodes handed out.
    uint64_t taken() const {
      return blocks_.empty() ? 0 : bytes() / sizeof(N) - blocks_.back().size() + used_;
    }

   private:
    // The largest blocks are a few huge pages' worth (just past, so that they come from
    // the system's pages; see block_array.h), since nodes made by splits are reached at
    // random too.
    static constexpr size_t kMaxBlock = 4 * port::kLargeBlock / sizeof(N) + 1;
    std::vector<BlockArray<N>> blocks_;
    size_t used_ = 0;
  };

  Leaf* new_leaf() { return leaf_pool_.take(); }
  Inner* new_inner() { return inner_pool_.take(); }

  Node* root_ = nullptr;
  int height_ = 0;  // levels of nodes, leaves included (0: no root)
  uint64_t size_ = 0;
  uint64_t generation_ = 1;  // changes whenever nodes are let go (a finger's check)
  Pool<Leaf> leaf_pool_;
  Pool<Inner> inner_pool_;
  // The leaves of the last bulk load, in one block.
  BlockArray<Leaf> slab_;
};

}  // namespace VTES::internal
