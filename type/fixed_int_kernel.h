// Word-array arithmetic behind FixedInt: unsigned numbers held as arrays of 32-bit words,
// least significant word first. Lengths are word counts; no routine allocates.
//
// Internal to the fixed-width integers; callers use FixedInt. All routines are
// reentrant and touch only their arguments.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vornhalt/type/fixed_int.h"

namespace VType::fixed_int_kernel {

// The widest operand the routines accept (a double-width product of FixedInt2048).
constexpr int kMaxWords = 128;

// Zeroes an array when it leaves scope, also during unwinding.
class WipeGuard {
 public:
  template <class T, std::size_t K>
  explicit WipeGuard(T (&array)[K]) : p_(array), n_(sizeof array) {}
  WipeGuard(void* p, std::size_t n) : p_(p), n_(n) {}
  WipeGuard(const WipeGuard&) = delete;
  WipeGuard& operator=(const WipeGuard&) = delete;
  ~WipeGuard() { fixed_int_detail::wipe(p_, n_); }

 private:
  void* p_;
  std::size_t n_;
};

// Number of words up to and including the highest non-zero one (0 for zero).
int significant_words(const std::uint32_t* a, int n);
// Significant bits of the unsigned value.
int bit_length_words(const std::uint32_t* a, int n);
// -1, 0 or 1 comparing the unsigned values of a and b.
int compare_words(const std::uint32_t* a, const std::uint32_t* b, int n);

// r = a + b, a - b, -a modulo 2^(32n); r may be a or b.
void add_words(std::uint32_t* r, const std::uint32_t* a, const std::uint32_t* b, int n);
void sub_words(std::uint32_t* r, const std::uint32_t* a, const std::uint32_t* b, int n);
void negate_words(std::uint32_t* r, const std::uint32_t* a, int n);
// a = a * m + add modulo 2^(32n).
void mul_add_small(std::uint32_t* a, int n, std::uint32_t m, std::uint32_t add);
// r = a * b modulo 2^(32n). r must not overlap a or b.
void mul_truncated(std::uint32_t* r, const std::uint32_t* a, const std::uint32_t* b, int n);
// r (na + nb words) = a * b. r must not overlap a or b.
void mul_full(std::uint32_t* r, const std::uint32_t* a, int na, const std::uint32_t* b, int nb);

// Long division of u (m words) by v (n words, v[n-1] != 0, m >= n, m <= kMaxWords + 1).
// q receives m - n + 1 words, r receives n words; either may be null.
void divmod_words(const std::uint32_t* u, int m, const std::uint32_t* v, int n, std::uint32_t* q,
                  std::uint32_t* r);

// r (nm words) = base^e mod m for base of nb words, e of ne words (e > 0) and m of nm
// words (m[nm-1] != 0, nm <= kMaxWords / 2). Odd moduli use Montgomery multiplication
// with a sliding window over the significant words only; even ones a plain
// square-and-multiply with double-width products.
void mod_pow_words(std::uint32_t* r, const std::uint32_t* base, int nb, const std::uint32_t* e,
                   int ne, const std::uint32_t* m, int nm);

}  // namespace VType::fixed_int_kernel
