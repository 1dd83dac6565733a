// EntryTree<Fields>: the ordered multimap behind an index, from a key's fields to a row
// id, as a B+tree whose leaves hold the entries in arrays.
//
// Entries with equal fields keep the order in which they were added (an insert goes
// after every equal entry). Leaves are chained, so a walk is a scan of arrays; a bulk
// load packs sorted entries into full leaves. Erasing never merges nodes: a leaf that
// empties stays in the tree and walks skip it, which keeps erasure a local array move
// (a rebuild from the table, as a reload does, compacts the tree again).
//
// Lookups take a "before" predicate instead of a key, so that callers can search with
// bound keys that sort between stored entries: the search finds the first entry for
// which before(fields) is false, where before must be true for a prefix of the order.
//
// Thread safety: none; the database's lock guards the index that owns the tree.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace VTES::internal {

template <class Fields>
class EntryTree {
 public:
  struct Entry {
    Fields fields{};
    uint64_t id = 0;
  };

 private:
  static constexpr int kLeafCapacity = 32;
  static constexpr int kInnerCapacity = 32;  // separators; one more child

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
    Fields keys[kInnerCapacity];
    Node* children[kInnerCapacity + 1] = {};
  };

 public:
  // A position: an entry, or the end (null leaf).
  class Iterator {
   public:
    Iterator() = default;
    uint64_t id() const { return leaf_->entries[pos_].id; }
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
  uint64_t memory_bytes() const { return leaves_ * sizeof(Leaf) + inners_ * sizeof(Inner); }

  Iterator begin() const { return Iterator(first_leaf(), 0); }
  Iterator end() const { return Iterator(); }

  // The first entry for which before(fields) is false.
  template <class Before>
  Iterator find_first(Before before) const {
    if (root_ == nullptr) return end();
    const Node* n = root_;
    while (!n->leaf) {
      const Inner* in = static_cast<const Inner*>(n);
      n = in->children[partition(in->keys, in->count, before)];
    }
    const Leaf* leaf = static_cast<const Leaf*>(n);
    int pos = partition_entries(leaf, before);
    return Iterator(leaf, pos);
  }

  // Adds an entry after every entry with equal fields.
  void insert(const Fields& fields, uint64_t id) {
    if (root_ == nullptr) root_ = new_leaf();
    Fields up;
    Node* right = insert_into(root_, fields, id, up);
    if (right != nullptr) {
      Inner* top = new_inner();
      top->children[0] = root_;
      top->keys[0] = up;
      top->children[1] = right;
      top->count = 1;
      root_ = top;
    }
    ++size_;
  }

  // Removes every entry with these fields and this id.
  void erase(const Fields& fields, uint64_t id) {
    Iterator it = find_first([&](const Fields& f) { return f < fields; });
    while (it.leaf_ != nullptr && !(fields < it.fields())) {
      if (it.id() == id) {
        Leaf* leaf = const_cast<Leaf*>(it.leaf_);
        std::move(leaf->entries + it.pos_ + 1, leaf->entries + leaf->count,
                  leaf->entries + it.pos_);
        --leaf->count;
        leaf->entries[leaf->count] = Entry();
        --size_;
        it.settle();
      } else {
        ++it;
      }
    }
  }

  void clear() {
    destroy(root_);
    root_ = nullptr;
    size_ = 0;
  }

  // Replaces the contents by entries already in order (equal fields in the order
  // wanted), packing them into full leaves.
  void assign_sorted(const std::vector<Entry>& sorted) {
    clear();
    if (sorted.empty()) return;
    std::vector<Node*> level;
    std::vector<Fields> firsts;
    Leaf* prev = nullptr;
    for (size_t i = 0; i < sorted.size(); i += kLeafCapacity) {
      Leaf* leaf = new_leaf();
      size_t n = std::min<size_t>(kLeafCapacity, sorted.size() - i);
      std::copy(sorted.begin() + i, sorted.begin() + i + n, leaf->entries);
      leaf->count = int(n);
      if (prev != nullptr) prev->next = leaf;
      prev = leaf;
      level.push_back(leaf);
      firsts.push_back(leaf->entries[0].fields);
    }
    while (level.size() > 1) {
      std::vector<Node*> up;
      std::vector<Fields> up_firsts;
      for (size_t i = 0; i < level.size(); i += kInnerCapacity + 1) {
        Inner* in = new_inner();
        size_t n = std::min<size_t>(kInnerCapacity + 1, level.size() - i);
        for (size_t j = 0; j < n; ++j) {
          in->children[j] = level[i + j];
          if (j > 0) in->keys[j - 1] = firsts[i + j];
        }
        in->count = int(n - 1);
        up.push_back(in);
        up_firsts.push_back(firsts[i]);
      }
      level = std::move(up);
      firsts = std::move(up_firsts);
    }
    root_ = level[0];
    size_ = sorted.size();
  }

 private:
  // Number of keys k with before(k), for keys in order.
  template <class Before>
  static int partition(const Fields* keys, int count, Before& before) {
    return int(
        std::partition_point(keys, keys + count, [&](const Fields& k) { return before(k); }) -
        keys);
  }
  template <class Before>
  static int partition_entries(const Leaf* leaf, Before& before) {
    return int(std::partition_point(leaf->entries, leaf->entries + leaf->count,
                                    [&](const Entry& e) { return before(e.fields); }) -
               leaf->entries);
  }

  const Leaf* first_leaf() const {
    const Node* n = root_;
    if (n == nullptr) return nullptr;
    while (!n->leaf) n = static_cast<const Inner*>(n)->children[0];
    return static_cast<const Leaf*>(n);
  }

  // Inserts below n; when n splits, returns the new right sibling and sets up to the
  // separator between them.
  Node* insert_into(Node* n, const Fields& fields, uint64_t id, Fields& up) {
    auto after = [&](const Fields& f) { return !(fields < f); };  // f <= fields
    if (n->leaf) {
      Leaf* leaf = static_cast<Leaf*>(n);
      int pos = partition_entries(leaf, after);
      if (leaf->count < kLeafCapacity) {
        insert_entry(leaf, pos, fields, id);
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
        insert_entry(leaf, pos, fields, id);
      } else {
        insert_entry(right, pos - half, fields, id);
      }
      up = right->entries[0].fields;
      return right;
    }
    Inner* in = static_cast<Inner*>(n);
    int child = partition(in->keys, in->count, after);
    Fields child_up;
    Node* child_right = insert_into(in->children[child], fields, id, child_up);
    if (child_right == nullptr) return nullptr;
    if (in->count < kInnerCapacity) {
      insert_child(in, child, child_up, child_right);
      return nullptr;
    }
    // Split: the middle separator moves up; the upper half moves right.
    Fields keys[kInnerCapacity + 1];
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
    for (int i = mid; i < kInnerCapacity; ++i) in->keys[i] = Fields();
    std::fill(in->children + mid + 1, in->children + kInnerCapacity + 1, nullptr);
    right->count = total - mid - 1;
    std::move(keys + mid + 1, keys + total, right->keys);
    std::copy(children + mid + 1, children + total + 1, right->children);
    up = keys[mid];
    return right;
  }

  static void insert_entry(Leaf* leaf, int pos, const Fields& fields, uint64_t id) {
    std::move_backward(leaf->entries + pos, leaf->entries + leaf->count,
                       leaf->entries + leaf->count + 1);
    leaf->entries[pos] = Entry{fields, id};
    ++leaf->count;
  }

  static void insert_child(Inner* in, int child, const Fields& key, Node* right) {
    std::move_backward(in->keys + child, in->keys + in->count, in->keys + in->count + 1);
    std::move_backward(in->children + child + 1, in->children + in->count + 1,
                       in->children + in->count + 2);
    in->keys[child] = key;
    in->children[child + 1] = right;
    ++in->count;
  }

  void destroy(Node* n) {
    if (n == nullptr) return;
    if (n->leaf) {
      delete static_cast<Leaf*>(n);
      --leaves_;
      return;
    }
    Inner* in = static_cast<Inner*>(n);
    for (int i = 0; i <= in->count; ++i) destroy(in->children[i]);
    delete in;
    --inners_;
  }

  Leaf* new_leaf() {
    ++leaves_;
    return new Leaf;
  }
  Inner* new_inner() {
    ++inners_;
    return new Inner;
  }

  Node* root_ = nullptr;
  uint64_t size_ = 0;
  uint64_t leaves_ = 0, inners_ = 0;
};

}  // namespace VTES::internal
