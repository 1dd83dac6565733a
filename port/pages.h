// Large blocks of memory straight from the system, for tables that are read at random.
//
// A block is whole pages, zeroed, aligned to the size of a huge page when it is at least
// that large, and marked for transparent huge pages where the system has them: random
// access across a table of many megabytes then finds its address translations in the
// cache instead of walking the page tables at nearly every step.
//
// Thread safety: may be called from any thread.
#pragma once

#include <cstddef>

namespace port {

// Blocks smaller than this are better taken from the ordinary heap.
inline constexpr size_t kLargeBlock = size_t{1} << 21;

// A zeroed block of at least `bytes` bytes. Throws std::bad_alloc when the system has
// no memory for it.
void* allocate_pages(size_t bytes);

// Returns a block of allocate_pages(bytes) (the same `bytes`). Null does nothing.
void free_pages(void* block, size_t bytes);

}  // namespace port
