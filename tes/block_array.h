// BlockArray<T>: a fixed number of T in one block of memory. Blocks of 64 kB and more
// come straight from the system's pages (port/pages.h): those of a couple of megabytes
// and more, the large tables of a replica, which are read at random, use huge pages
// where there are any, and every such block goes back to the system when it is let go
// (a table that grows, compacts or is rebuilt leaves no resident hole in the heap);
// smaller ones come from the heap.
//
// Thread safety: none; as the owner's.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "vornhalt/port/pages.h"

namespace VTES::internal {

template <class T>
class BlockArray {
 public:
  BlockArray() = default;
  // n default-constructed elements.
  explicit BlockArray(size_t n) : n_(n) {
    if (n == 0) return;
    paged_ = n * sizeof(T) >= kPagedBlock;
    data_ = static_cast<T*>(paged_ ? port::allocate_pages(n * sizeof(T))
                                   : ::operator new(n * sizeof(T), std::align_val_t(kAlign)));
    size_t made = 0;
    try {
      for (; made < n; ++made) new (data_ + made) T();
    } catch (...) {
      release(made);
      throw;
    }
  }
  BlockArray(BlockArray&& other) noexcept { swap(other); }
  BlockArray& operator=(BlockArray&& other) noexcept {
    BlockArray gone(std::move(*this));
    swap(other);
    return *this;
  }
  BlockArray(const BlockArray&) = delete;
  BlockArray& operator=(const BlockArray&) = delete;
  ~BlockArray() { release(n_); }

  size_t size() const { return n_; }
  T* get() const { return data_; }
  T& operator[](size_t i) const { return data_[i]; }
  explicit operator bool() const { return data_ != nullptr; }
  void reset() { BlockArray gone(std::move(*this)); }

 private:
  static constexpr size_t kAlign = alignof(T) > 64 ? alignof(T) : 64;
  static constexpr size_t kPagedBlock = size_t{64} << 10;

  void swap(BlockArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(n_, other.n_);
    std::swap(paged_, other.paged_);
  }
  // Destroys the first `made` elements and gives the block back.
  void release(size_t made) {
    if (data_ == nullptr) return;
    for (size_t i = 0; i < made; ++i) data_[i].~T();
    if (paged_) {
      port::free_pages(data_, n_ * sizeof(T));
    } else {
      ::operator delete(data_, std::align_val_t(kAlign));
    }
    data_ = nullptr;
    n_ = 0;
  }

  T* data_ = nullptr;
  size_t n_ = 0;
  bool paged_ = false;
};

}  // namespace VTES::internal
