// Asking the processor to start fetching memory that will be read soon.
//
// prefetch() is a hint and changes no result. It also marks its caller as doing
// something: a compiler that finds a function free of side effects may drop calls to it
// whose results go unused, and a function whose only work is to start fetches would
// lose them that way.
//
// Thread safety: may be called from any thread, on any address (nothing is read).
#pragma once

#include <cstddef>

namespace port {

inline void prefetch(const void* p) {
  __builtin_prefetch(p);
  asm volatile("" : : "r"(p));
}

// Every cache line of the `bytes` bytes from p.
inline void prefetch_range(const void* p, size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (size_t at = 0; at < bytes; at += 64) prefetch(c + at);
}

}  // namespace port
