// The kernel's cryptographic random source.
//
// fill_random draws bytes from the kernel generator (getrandom, blocking only until the
// generator has been seeded once after boot). It never falls back to a weaker source:
// when the kernel cannot deliver, the call reports failure and the caller decides.
//
// Thread safety: may be called from any thread at any time; there is no handle to open.
#pragma once

#include <cstddef>

namespace port {

// Fills dest[0..length) with random bytes. False if the kernel refused; dest is then
// zeroed, so that no partly filled buffer is mistaken for random data.
bool fill_random(void* dest, std::size_t length);

}  // namespace port
