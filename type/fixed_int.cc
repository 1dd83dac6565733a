/*
 * Implements the FixedInt operations over the word-array kernel, which supplies the carry,
 * division and exponentiation loops. Addition, subtraction and multiplication run directly on the
 * two's complement words, while division, bit length, modular power and the wire form first split
 * a value into sign and magnitude and put the sign back at the end. Magnitudes live in raw arrays
 * that FixedInt's destructor doesn't cover, so a WipeGuard is declared for each before it is
 * filled. Word loading and storing goes least significant word first, but the bracketed wire form
 * sends the most significant word first.
 */
#include "vornhalt/type/fixed_int.h"

#include <climits>
#include <cstring>

#include "vornhalt/type/byte_order.h"
#include "vornhalt/type/fixed_int_kernel.h"
#include "vornhalt/type/secure_wipe.h"
#include "vornhalt/type/sink.h"
#include "vornhalt/type/source.h"

namespace VType {

namespace fixed_int_detail {

// Defined out of line so that the header's inline destructor can call it without including the
// wiping code.
void wipe(void* p, std::size_t n) noexcept { secure_wipe(p, n); }

}  // namespace fixed_int_detail

using namespace fixed_int_kernel;

namespace {

// The most negative value has no positive counterpart, but its magnitude 2^(32N-1) still fits N
// unsigned words, so `out` is to be read as unsigned.
template <int N>
void magnitude_of(const FixedInt<N>& a, std::uint32_t* out) {
  for (int i = 0; i < N; ++i) out[i] = a.word(i);
  if (a.is_negative()) negate_words(out, out, N);
}

// Inverse of magnitude_of: `w` holds N words, least significant first, and a zero magnitude stays
// 0 whatever the sign.
template <int N>
FixedInt<N> from_words(const std::uint32_t* w, bool negative) {
  FixedInt<N> r;
  for (int i = 0; i < N; ++i) r.set_word(i, w[i]);
  return negative ? FixedInt<N>::negate(r) : r;
}

// Accepts hex digits whatever the radix; the caller must reject those at or above it.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

template <int N>
FixedInt<N> FixedInt<N>::from_int(std::int32_t v) {
  FixedInt r;
  // The upper words repeat the sign: -2 becomes 0xfffffffe in word 0 and 0xffffffff in the others.
  const std::uint32_t fill = v < 0 ? 0xffffffffu : 0;
  for (int i = 0; i < N; ++i) r.words_[i] = fill;
  r.words_[0] = static_cast<std::uint32_t>(v);
  return r;
}

template <int N>
FixedInt<N> FixedInt<N>::from_u32(std::uint32_t v) {
  FixedInt r;
  r.words_[0] = v;
  return r;
}

template <int N>
FixedInt<N> FixedInt<N>::from_u64(std::uint64_t v) {
  FixedInt r;
  r.words_[0] = static_cast<std::uint32_t>(v);
  // Word 1 exists for every permitted N, since the class requires N >= 2.
  r.words_[1] = static_cast<std::uint32_t>(v >> 32);
  return r;
}

template <int N>
FixedInt<N> FixedInt<N>::from_string(std::string_view text) {
  FixedInt r;
  if (text.empty()) return r;
  std::uint32_t radix = 10;
  switch (text.back()) {
    case 'B':
    case 'b':
      radix = 2;
      break;
    case 'H':
    case 'h':
      radix = 16;
      break;
    case 'O':
    case 'o':
      radix = 8;
      break;
    default:
      break;
  }
  // Tested after the suffix so that it wins: in "0x1B" the B is a digit, not the binary mark, and
  // the result is 27.
  if (text.size() > 2 && text[0] == '0' && text[1] == 'x') radix = 16;
  for (char c : text) {
    const int d = digit_value(c);
    // Skipping also disposes of the sign, the 'x' and the radix letter.
    if (d < 0 || static_cast<std::uint32_t>(d) >= radix) continue;
    // Shifts the value up one digit and adds the new one: "1Ah" goes 1, then 1 * 16 + 10 = 26.
    // Excess high bits are dropped.
    mul_add_small(r.words_, N, radix, static_cast<std::uint32_t>(d));
  }
  if (text[0] == '-') r = negate(r);
  return r;
}

template <int N>
FixedInt<N> FixedInt<N>::add(const FixedInt& a, const FixedInt& b) {
  FixedInt r;
  add_words(r.words_, a.words_, b.words_, N);
  return r;
}

template <int N>
FixedInt<N> FixedInt<N>::sub(const FixedInt& a, const FixedInt& b) {
  FixedInt r;
  sub_words(r.words_, a.words_, b.words_, N);
  return r;
}

template <int N>
FixedInt<N> FixedInt<N>::mul(const FixedInt& a, const FixedInt& b) {
  // The truncated product of the two's complement words is the wrapped signed product.
  FixedInt r;
  mul_truncated(r.words_, a.words_, b.words_, N);
  return r;
}

template <int N>
FixedInt<N> FixedInt<N>::negate(const FixedInt& a) {
  FixedInt r;
  negate_words(r.words_, a.words_, N);
  return r;
}

// Divides the magnitudes, then applies the signs: -7 by 2 gives 3 and 1, stored as -3 and -1.
template <int N>
void FixedInt<N>::divmod(const FixedInt& a, const FixedInt& b, FixedInt* q, FixedInt* r) {
  std::uint32_t ua[N], ub[N], qw[N] = {}, rw[N] = {};
  WipeGuard guard_a(ua), guard_b(ub), guard_q(qw), guard_r(rw);
  magnitude_of(a, ua);
  magnitude_of(b, ub);
  const int nb = significant_words(ub, N);
  if (nb == 0) {
    // Division by zero: no quotient, the dividend is what remains.
    if (q != nullptr) *q = FixedInt();
    if (r != nullptr) *r = a;
    return;
  }
  const int na = significant_words(ua, N);
  // divmod_words needs a dividend at least as many words long as the divisor. A shorter one is
  // already the remainder, and qw stays 0.
  if (na < nb) {
    std::memcpy(rw, ua, sizeof rw);
  } else {
    divmod_words(ua, na, ub, nb, qw, rw);
  }
  const bool a_negative = a.is_negative();
  const bool b_negative = b.is_negative();
  // Both outputs are built before either is stored, since q or r may be a or b.
  FixedInt quotient = from_words<N>(qw, a_negative != b_negative);
  FixedInt remainder = from_words<N>(rw, a_negative);
  if (q != nullptr) *q = quotient;
  if (r != nullptr) *r = remainder;
}

template <int N>
FixedInt<N> FixedInt<N>::shift_right(const FixedInt& a, int k) {
  // INT_MIN cannot be negated in an int; a left shift that long leaves 0 anyway.
  if (k < 0) return k == INT_MIN ? FixedInt() : shift_left(a, -k);
  const std::uint32_t fill = a.is_negative() ? 0xffffffffu : 0;
  FixedInt r;
  if (k >= kBits) {
    for (int i = 0; i < N; ++i) r.words_[i] = fill;
    return r;
  }
  const int ws = k / 32, bs = k % 32;
  for (int i = 0; i < N; ++i) {
    // Words past the top are read as sign fill. With k = 33, word 0 is word 1 >> 1 joined with the
    // lowest bit of word 2.
    const std::uint32_t lo = i + ws < N ? a.words_[i + ws] : fill;
    const std::uint32_t hi = i + ws + 1 < N ? a.words_[i + ws + 1] : fill;
    // bs == 0 is handled apart because shifting a 32-bit word by 32 is undefined.
    r.words_[i] = bs == 0 ? lo : (lo >> bs) | (hi << (32 - bs));
  }
  return r;
}

template <int N>
FixedInt<N> FixedInt<N>::shift_left(const FixedInt& a, int k) {
  if (k < 0) {
    // Any right shift of kBits or more leaves just the sign, so kBits stands in for the magnitude
    // that an int can't hold.
    return k == INT_MIN ? shift_right(a, kBits) : shift_right(a, -k);
  }
  FixedInt r;
  if (k >= kBits) return r;
  const int ws = k / 32, bs = k % 32;
  // Words below ws keep their initial 0. With k = 33, word 1 is word 0 << 1 and word 2 also takes
  // word 0's top bit.
  for (int i = N - 1; i >= ws; --i) {
    const std::uint32_t hi = a.words_[i - ws];
    const std::uint32_t lo = i - ws - 1 >= 0 ? a.words_[i - ws - 1] : 0;
    r.words_[i] = bs == 0 ? hi : (hi << bs) | (lo >> (32 - bs));
  }
  return r;
}

template <int N>
int FixedInt<N>::compare(const FixedInt& a, const FixedInt& b) {
  const bool an = a.is_negative(), bn = b.is_negative();
  // Needed before the word comparison, where a negative value's set top bit would make it look
  // larger.
  if (an != bn) return an ? -1 : 1;
  // Same sign: two's complement words order like unsigned numbers.
  return compare_words(a.words_, b.words_, N);
}

template <int N>
bool FixedInt<N>::is_zero(const FixedInt& a) {
  return significant_words(a.words_, N) == 0;
}

template <int N>
int FixedInt<N>::bit_length(const FixedInt& a) {
  std::uint32_t m[N];
  WipeGuard guard(m);
  // Measuring the magnitude makes -1 one bit long rather than 32N.
  magnitude_of(a, m);
  return bit_length_words(m, N);
}

template <int N>
FixedInt<N> FixedInt<N>::mod_pow(const FixedInt& base, FixedInt& e, const FixedInt& modulus) {
  // Everything is copied out before e is wiped: e may be the same object as base or
  // modulus.
  std::uint32_t ub[N], ue[N], um[N], res[N] = {};
  WipeGuard guard_b(ub), guard_e(ue), guard_m(um), guard_r(res);
  magnitude_of(base, ub);
  magnitude_of(modulus, um);
  const bool base_negative = base.is_negative();
  const bool e_positive = !e.is_negative() && !is_zero(e);
  for (int i = 0; i < N; ++i) ue[i] = e.words_[i];
  // Comes before the first return so that e is zeroed on every path; from here on only ue holds
  // the exponent.
  fixed_int_detail::wipe(e.words_, sizeof e.words_);

  // Tested before the modulus, so a zero exponent gives 1 even when the modulus is 0.
  if (!e_positive) return from_u32(1);
  const int nm = significant_words(um, N);
  if (nm == 0) return FixedInt();
  const int ne = significant_words(ue, N);
  // Fills only the lowest nm words of res; the rest keep their initial 0.
  mod_pow_words(res, ub, N, ue, ne, um, nm);
  // Repeated truncating remainders keep the sign of an odd power of a negative base.
  const bool negative = base_negative && (ue[0] & 1) != 0;
  return from_words<N>(res, negative);
}

// For a = 3, m = 7 the remainders run 7, 3, 1, 0 and t0 ends at -2; adding m gives 5, and 3 * 5 =
// 15 = 1 (mod 7).
template <int N>
FixedInt<N> FixedInt<N>::mod_inverse(const FixedInt& a, const FixedInt& m) {
  if (a.is_negative() || m.is_negative() || is_zero(m)) return FixedInt();
  // Extended Euclid carrying the coefficient of a: r_i = t_i * a (mod m).
  FixedInt r0 = m, r1 = a % m, t0, t1 = from_u32(1), q, rem;
  while (!is_zero(r1)) {
    divmod(r0, r1, &q, &rem);
    r0 = r1;
    r1 = rem;
    FixedInt t = sub(t0, mul(q, t1));
    t0 = t1;
    t1 = t;
  }
  if (r0 != from_u32(1)) return FixedInt();  // gcd > 1: no inverse (also m = 1)
  if (t0.is_negative()) t0 += m;
  return t0;
}

template <int N>
FixedInt<N> FixedInt<N>::load_words(Source& source, int k) {
  FixedInt r;
  const int n = clamp_words(k);
  for (int i = 0; i < n; ++i) {
    std::int32_t v = 0;
    if (!source.get_int32(v)) break;
    r.words_[i] = static_cast<std::uint32_t>(v);
  }
  return r;
}

template <int N>
FixedInt<N> FixedInt<N>::load_words(std::span<const std::uint8_t> bytes, int k) {
  FixedInt r;
  const int n = clamp_words(k);
  // A trailing partial word is ignored: 10 bytes give at most two words.
  for (int i = 0; i < n && bytes.size() >= 4 * static_cast<std::size_t>(i + 1); ++i) {
    r.words_[i] = load_big_endian<std::uint32_t>(bytes.data() + 4 * i);
  }
  return r;
}

template <int N>
bool FixedInt<N>::store_words(Sink& sink, int k) const {
  const int n = clamp_words(k);
  for (int i = 0; i < n; ++i) {
    if (!sink.put_int32(static_cast<std::int32_t>(words_[i]))) return false;
  }
  // With k <= 0 nothing is written, and this still reports an error the sink had before.
  return sink.ok();
}

template <int N>
bool FixedInt<N>::write(Sink& sink) const {
  std::uint32_t m[N];
  WipeGuard guard(m);
  magnitude_of(*this, m);
  const int significant = significant_words(m, N);
  sink.put_begin();
  sink.put_bool(is_negative());
  // At most 64, so it fits an int8. In nine words, -5 is written as true, 8, 5, and 0 as false, 9
  // and no words.
  sink.put_int8(static_cast<std::int8_t>(N - significant));
  for (int i = significant - 1; i >= 0; --i) sink.put_int32(static_cast<std::int32_t>(m[i]));
  sink.put_end();
  // The puts above go unchecked because the sink keeps its first error, which shows here.
  return sink.ok();
}

template <int N>
bool FixedInt<N>::read(Source& source) {
  *this = FixedInt();
  std::uint32_t m[N] = {};
  WipeGuard guard(m);
  bool negative = false;
  std::int8_t zeros = 0;
  if (!source.expect_begin() || !source.get_bool(negative) || !source.get_int8(zeros)) {
    return false;
  }
  // A negative count is a large one, so it too means the value 0 with no words. Reading
  // it as signed would ask for more than N words.
  const int z = static_cast<std::uint8_t>(zeros);
  // With N = 9 and 7 leading zeros, two words follow, filling m[1] and then m[0]; a count byte of
  // 255 reads none.
  const int count = z >= N ? 0 : N - z;
  for (int i = count - 1; i >= 0; --i) {
    std::int32_t v = 0;
    if (!source.get_int32(v)) return false;
    m[i] = static_cast<std::uint32_t>(v);
  }
  // The value is assigned only after the closing bracket, so a failure anywhere leaves the 0 set
  // at the start.
  if (!source.expect_end()) return false;
  *this = from_words<N>(m, negative);
  return true;
}

// The member bodies are visible only here, so another width needs its own instantiation line
// beside these.
template class FixedInt<9>;
template class FixedInt<64>;

}  // namespace VType
