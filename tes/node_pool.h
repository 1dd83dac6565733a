// NodePool and PoolAllocator: fixed-size blocks for the nodes of an index's tree.
//
// An index holds one tree node per row; taking them from large chunks instead of one
// heap allocation each saves the allocator's per-block overhead and keeps neighbouring
// nodes close. Freed blocks go to a free list and are reused; the chunks are returned
// only when the pool is destroyed.
//
// The pool serves blocks of one size, fixed by the first single-object request; other
// requests (arrays, other sizes) go to the heap.
//
// Thread safety: none; the database's lock guards an index and its pool.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace VTES::internal {

class NodePool {
 public:
  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  void* allocate(std::size_t size) {
    if (block_ == 0) block_ = round(size);
    if (round(size) != block_) return ::operator new(size);
    if (free_ != nullptr) {
      void* p = free_;
      free_ = *static_cast<void**>(p);
      return p;
    }
    if (chunks_.empty() || used_ + block_ > kChunkBytes) {
      chunks_.push_back(std::make_unique_for_overwrite<std::byte[]>(kChunkBytes));
      used_ = 0;
    }
    void* p = chunks_.back().get() + used_;
    used_ += block_;
    return p;
  }

  void deallocate(void* p, std::size_t size) {
    if (round(size) != block_) {
      ::operator delete(p);
      return;
    }
    *static_cast<void**>(p) = free_;
    free_ = p;
  }

 private:
  static constexpr std::size_t kChunkBytes = 64 * 1024;
  // Blocks are 8-byte aligned, which is all a tree node needs.
  static std::size_t round(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

  std::size_t block_ = 0;
  void* free_ = nullptr;
  std::vector<std::unique_ptr<std::byte[]>> chunks_;
  std::size_t used_ = 0;
};

template <class T>
class PoolAllocator {
 public:
  using value_type = T;

  explicit PoolAllocator(NodePool* pool) : pool_(pool) {}
  template <class U>
  PoolAllocator(const PoolAllocator<U>& other) : pool_(other.pool()) {}

  T* allocate(std::size_t n) {
    if (n == 1) return static_cast<T*>(pool_->allocate(sizeof(T)));
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) {
    if (n == 1) {
      pool_->deallocate(p, sizeof(T));
    } else {
      ::operator delete(p);
    }
  }

  NodePool* pool() const { return pool_; }
  template <class U>
  bool operator==(const PoolAllocator<U>& other) const {
    return pool_ == other.pool();
  }

 private:
  NodePool* pool_;
};

}  // namespace VTES::internal
