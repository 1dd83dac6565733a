#include "vornhalt/port/pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace port {
namespace {

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Whole small pages: the huge pages cover the block but for its tail, which takes small
// ones, so a block of many huge pages does not commit up to one more huge page unused.
size_t block_size(size_t bytes) { return round_up(bytes == 0 ? 1 : bytes, 4096); }

}  // namespace

void* allocate_pages(size_t bytes) {
  const size_t size = block_size(bytes);
  // Over-ask by one huge page, so that the block can start on a huge page boundary.
  const size_t slack = size >= kLargeBlock ? kLargeBlock : 0;
  void* raw =
      mmap(nullptr, size + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = slack != 0 ? round_up(start, kLargeBlock) : start;
  if (aligned != start) munmap(raw, aligned - start);
  const uintptr_t end = start + size + slack;
  if (end != aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
  void* block = reinterpret_cast<void*>(aligned);
  // Advice only: without huge pages the block works the same.
  if (slack != 0) madvise(block, size, MADV_HUGEPAGE);
  return block;
}

void free_pages(void* block, size_t bytes) {
  if (block == nullptr) return;
  munmap(block, block_size(bytes));
}

}  // namespace port
