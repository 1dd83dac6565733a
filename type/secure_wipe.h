// secure_wipe: zeroes memory in a way the compiler may not drop as a dead store, even
// when the memory is freed or goes out of scope right afterwards. Every holder of secret
// bytes (keys, passwords, the file layer's buffer that carries the credentials file)
// wipes with it before letting the memory go.
//
// Thread safety: none needed; the caller owns the memory.
#pragma once

#include <cstddef>

namespace VType {

void secure_wipe(void* p, std::size_t n) noexcept;

}  // namespace VType
