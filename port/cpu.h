// Features of the processor the program runs on, read once from the processor itself.
//
// Thread safety: may be called from any thread; the answer is computed on first use and
// never changes.
#pragma once

namespace port {

// True when the processor executes the AES round instructions together with the
// SSE4.1 and SSSE3 instructions the hardware AES core relies on. Always false on
// processors of other architectures.
bool cpu_has_aes();

// True when, beside cpu_has_aes(), the processor executes the AES round instructions on
// 256-bit vectors (two blocks at once) with AVX2, and the system saves those registers.
bool cpu_has_vaes();

// True when the processor executes the SHA-256 instructions together with SSE4.1 and
// SSSE3. Always false on processors of other architectures.
bool cpu_has_sha();

}  // namespace port
