// The process's cryptographic random numbers, drawn from the kernel's generator.
//
// Every draw asks the kernel afresh; nothing is buffered or derived in the process.
// random_bytes reports a failure of the kernel source to its caller (a cipher sink then
// fails its message rather than send a predictable vector). random_u32 has no way to
// report one, and a value that is not random would silently weaken whatever key or
// exponent it goes into, so a failure there ends the process through the fatal channel.
//
// Thread safety: every function may be called from any thread without a lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VAuth {

// Fills dest[0..length) with random bytes; false (and dest zeroed) when the source fails.
bool random_bytes(void* dest, std::size_t length);

// Four fresh random bytes as an unsigned 32-bit number (first byte most significant).
uint32_t random_u32();

// For tests: replaces the kernel source (nullptr restores it). The replacement must be
// callable from any thread; it follows random_bytes' contract.
using RandomFill = bool (*)(void* dest, std::size_t length);
void TEST_set_random_source(RandomFill fill);

}  // namespace VAuth
