// Fixed-width signed integers: FixedInt<N> holds N 32-bit words in two's complement.
//
// Value range -2^(32N-1) ... 2^(32N-1)-1; arithmetic wraps modulo 2^(32N). A
// default-constructed value is 0. Values are plain data (copyable, no heap). Two widths
// are used: FixedInt288 (9 words) for the small authentication group and the clock's
// wide counters, FixedInt2048 (64 words) for the 1024-bit group.
//
// Every value wipes its words when it is destroyed (also during unwinding), and the
// operations wipe their own temporaries, so secret-derived numbers (exponents, password
// numbers, shared secrets) leave no copies behind on the stack.
//
// Thread safety: a value is like an int; distinct values may be used from any threads,
// one value is not to be written by one thread while another uses it.
//
// Internally the least significant word is words_[0]; word(i) follows the same order.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace VType {

class Sink;
class Source;

namespace fixed_int_detail {
// Zeroes n bytes at p in a way the optimiser cannot remove.
void wipe(void* p, std::size_t n) noexcept;
}  // namespace fixed_int_detail

template <int N>
class FixedInt {
  static_assert(N >= 2 && N <= 64, "the wire form counts leading zero words in one byte");

 public:
  static constexpr int kWords = N;
  static constexpr int kBits = 32 * N;

  FixedInt() = default;
  FixedInt(const FixedInt&) = default;
  FixedInt& operator=(const FixedInt&) = default;
  ~FixedInt() { fixed_int_detail::wipe(words_, sizeof words_); }

  // Signed 32-bit value, sign-extended.
  static FixedInt from_int(std::int32_t v);
  // Unsigned value in the lowest one or two words.
  static FixedInt from_u32(std::uint32_t v);
  static FixedInt from_u64(std::uint64_t v);
  // Number text. The radix comes from the last character (B/b 2, H/h 16, O/o 8, else 10);
  // a text longer than two characters that starts with "0x" is hexadecimal. Characters
  // that are not digits below the radix are skipped; a leading '-' negates. "" is 0.
  static FixedInt from_string(std::string_view text);

  static FixedInt add(const FixedInt& a, const FixedInt& b);
  static FixedInt sub(const FixedInt& a, const FixedInt& b);
  // Product truncated to N words.
  static FixedInt mul(const FixedInt& a, const FixedInt& b);
  static FixedInt negate(const FixedInt& a);
  // Division truncating toward zero; the remainder takes the dividend's sign. Either
  // output may be null. Division by zero gives quotient 0 and remainder a.
  static void divmod(const FixedInt& a, const FixedInt& b, FixedInt* q, FixedInt* r);
  // Arithmetic shift; k >= 32N gives 0 or -1 by sign; negative k shifts left.
  static FixedInt shift_right(const FixedInt& a, int k);
  // Logical shift; k >= 32N gives 0; negative k shifts right (arithmetically).
  static FixedInt shift_left(const FixedInt& a, int k);
  // -1, 0 or 1, signed comparison.
  static int compare(const FixedInt& a, const FixedInt& b);
  static bool is_zero(const FixedInt& a);
  // Number of significant bits of |a|: 0 for 0, 1 for 1, 2 for 2 and 3.
  static int bit_length(const FixedInt& a);

  // base^e mod |modulus|, for any base and modulus width (the products are taken at
  // double width, so they never wrap). A negative base gives the negated residue for an
  // odd exponent, as repeated truncating remainders would. An exponent <= 0 gives 1; a
  // zero modulus gives 0 otherwise. e is zeroed before the call returns (pass a copy to
  // keep it). Running time depends on the exponent's bits; it is not constant-time.
  static FixedInt mod_pow(const FixedInt& base, FixedInt& e, const FixedInt& modulus);
  // The w in 0 ... m-1 with a*w = 1 (mod m), for a >= 0 (also a >= m) and m > 0.
  // 0 when an operand is negative, m is 0 or 1, or a has no inverse modulo m.
  static FixedInt mod_inverse(const FixedInt& a, const FixedInt& m);

  // The lowest min(k, N) words from successive generator() calls (the first fills the
  // least significant word), other words 0, then bit 32N-1 cleared so the value is >= 0.
  template <class Generator>
  requires std::convertible_to<std::invoke_result_t<Generator&>, std::uint32_t>
  static FixedInt random_words(int k, Generator&& generator) {
    FixedInt r;
    const int n = clamp_words(k);
    for (int i = 0; i < n; ++i) r.words_[i] = static_cast<std::uint32_t>(generator());
    r.words_[N - 1] &= 0x7fffffffu;
    return r;
  }

  // Reads min(k, N) words with get_int32; the first read becomes the least significant
  // word. Words not read stay 0, also when the source fails part way (its error says so).
  static FixedInt load_words(Source& source, int k);
  // The same over bytes in memory: words are taken while four bytes remain.
  static FixedInt load_words(std::span<const std::uint8_t> bytes, int k);
  // Writes the min(k, N) least significant words with put_int32, least significant first.
  // True when the sink took them all.
  bool store_words(Sink& sink, int k) const;

  // Wire form: "[", bool negative, int8 count of leading zero words of the magnitude,
  // the remaining words of the magnitude most significant first as int32, "]".
  bool write(Sink& sink) const;
  // Reads the wire form. On a failed read the source holds the error (1 short data,
  // 2 bad bracket or sign byte), no byte past the failing field is consumed, and the
  // value is set to 0. True on success.
  bool read(Source& source);

  // Word i, 0 being the least significant.
  std::uint32_t word(int i) const { return words_[i]; }
  void set_word(int i, std::uint32_t v) { words_[i] = v; }
  bool is_negative() const { return (words_[N - 1] >> 31) != 0; }
  // The value modulo 2^64 / 2^32.
  std::uint64_t low_u64() const { return (std::uint64_t{words_[1]} << 32) | words_[0]; }
  std::uint32_t low_u32() const { return words_[0]; }

  // Operator forms of the operations above.
  friend FixedInt operator+(const FixedInt& a, const FixedInt& b) { return add(a, b); }
  friend FixedInt operator-(const FixedInt& a, const FixedInt& b) { return sub(a, b); }
  friend FixedInt operator*(const FixedInt& a, const FixedInt& b) { return mul(a, b); }
  friend FixedInt operator/(const FixedInt& a, const FixedInt& b) {
    FixedInt q;
    divmod(a, b, &q, nullptr);
    return q;
  }
  friend FixedInt operator%(const FixedInt& a, const FixedInt& b) {
    FixedInt r;
    divmod(a, b, nullptr, &r);
    return r;
  }
  friend FixedInt operator-(const FixedInt& a) { return negate(a); }
  friend FixedInt operator<<(const FixedInt& a, int k) { return shift_left(a, k); }
  friend FixedInt operator>>(const FixedInt& a, int k) { return shift_right(a, k); }
  FixedInt& operator+=(const FixedInt& b) { return *this = add(*this, b); }
  FixedInt& operator-=(const FixedInt& b) { return *this = sub(*this, b); }
  FixedInt& operator*=(const FixedInt& b) { return *this = mul(*this, b); }
  friend bool operator==(const FixedInt& a, const FixedInt& b) { return compare(a, b) == 0; }
  friend std::strong_ordering operator<=>(const FixedInt& a, const FixedInt& b) {
    return compare(a, b) <=> 0;
  }

 private:
  // min(k, N), and 0 for a negative k: the word count of the word-wise operations.
  static constexpr int clamp_words(int k) { return k < 0 ? 0 : (k < N ? k : N); }

  std::uint32_t words_[N] = {};
};

extern template class FixedInt<9>;
extern template class FixedInt<64>;

using FixedInt288 = FixedInt<9>;
using FixedInt2048 = FixedInt<64>;

}  // namespace VType
