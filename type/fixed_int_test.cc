/*
 * Runs FixedInt288 and FixedInt2048, of 9 and 64 words, through arithmetic, shifts, parsing,
 * modular functions and byte forms. Expected values come from the compiler's 128-bit integers, the
 * wider of the two types, identities such as Fermat's theorem, and tables of constants. Template
 * helpers above the tests convert between these forms, draw random operands and pass values
 * through memory sinks and sources. Random operands come from one generator shared by the whole
 * program, so the numbers a test sees depend on which tests ran before it. mod_pow zeroes the
 * exponent it is given, so tests hand it a named variable or a copy.
 */
#include "vornhalt/type/fixed_int.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VType {
namespace {

// __extension__ keeps GCC and Clang from warning about the non-standard 128-bit type in pedantic
// builds.
__extension__ using i128 = __int128;
__extension__ using u128 = unsigned __int128;
using Bytes = std::vector<std::uint8_t>;

// A well-known 1024-bit safe prime, above 2^1023.5: products of two residues overflow the
// signed 2048-bit range, so only a double-width reduction gets them right.
constexpr const char* kPrime1024 =
    "0xFFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A"
    "08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A6"
    "37ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

// Sign-extends v to the full width: words 0 to 3 hold its two's complement bits and the words
// above repeat the sign. -2 becomes 0xfffffffe in word 0 and 0xffffffff in the others.
template <class F>
F from_i128(i128 v) {
  F r;
  const bool negative = v < 0;
  const auto u = static_cast<u128>(v);
  for (int i = 0; i < F::kWords; ++i) {
    // The i < 4 test also keeps the shift count at 96 or less; shifting a 128-bit value by 128 or
    // more is undefined.
    r.set_word(i, i < 4 ? static_cast<std::uint32_t>(u >> (32 * i)) : (negative ? ~0u : 0));
  }
  return r;
}

// True when v fits 128 bits signed; then *out holds it.
template <class F>
bool to_i128(const F& v, i128* out) {
  u128 u = 0;
  for (int i = 3; i >= 0; --i) u = (u << 32) | v.word(i);
  // v fits only if each word above word 3 repeats bit 127. 2^127 has that bit set but zeros in the
  // higher words, so it is refused, and *out is then left untouched.
  const std::uint32_t fill = (v.word(3) >> 31) != 0 ? ~0u : 0;
  for (int i = 4; i < F::kWords; ++i) {
    if (v.word(i) != fill) return false;
  }
  *out = static_cast<i128>(u);
  return true;
}

// Prints sign and magnitude in lower case without leading zeros, the exact form the expected
// strings in the tables must have. The minimum value is its own negation, yet its words read as
// unsigned still give the right magnitude, 2^(kBits-1).
template <class F>
std::string hex(const F& v) {
  static const char* kDigits = "0123456789abcdef";
  const F m = v.is_negative() ? -v : v;
  std::string s;
  for (int i = F::kWords - 1; i >= 0; --i) {
    for (int k = 28; k >= 0; k -= 4) s += kDigits[(m.word(i) >> k) & 15];
  }
  const auto first = s.find_first_not_of('0');
  return (v.is_negative() ? "-0x" : "0x") + (first == std::string::npos ? "0" : s.substr(first));
}

// Returns the bytes v.write produces. They are copied out because the sink goes away on return.
// The check is EXPECT, not ASSERT, since gtest's fatal assertions can only be used in functions
// returning void.
template <class F>
Bytes wire(const F& v) {
  MemorySink sink(std::make_unique<DynamicMemoryBuffer>(16));
  EXPECT_TRUE(v.write(sink));
  const auto b = sink.buffer()->bytes();
  return Bytes(b.begin(), b.end());
}

// Outcome of one read: what read() returned, the source's error code (0 after a good read) and how
// far the source had advanced when reading stopped.
struct ReadResult {
  bool ok;
  std::int32_t error;
  std::uint32_t position;
};

// Reads one value from exactly `bytes` (heap memory of that size, so that the sanitizer
// sees any read past it).
template <class F>
ReadResult read_wire(const Bytes& bytes, F* out) {
  auto data = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), data.get());
  const auto n = static_cast<std::uint32_t>(bytes.size());
  ExternalMemoryBuffer buffer(n, bytes.empty() ? nullptr : data.get(), n, false);
  MemorySource source(&buffer, false);
  const bool ok = out->read(source);
  return {ok, source.error(), source.position()};
}

// The fixed seed makes a full run repeatable. The generator is never reseeded, so adding or
// removing one draw changes all later random operands, and a test run alone gets other values than
// in a full run.
std::mt19937_64& rng() {
  static std::mt19937_64 r(20261222);
  return r;
}

std::uint32_t random_u32() { return static_cast<std::uint32_t>(rng()()); }

// A random non-negative value of exactly `bits` significant bits (bits < 32N).
template <class F>
F random_bits(int bits) {
  // bits must be at least 1, as 0 would make the shift count negative. For bits = 40, top is 1 and
  // bit is 7: the mask 0xff trims word 1 to 8 bits and 0x80 is then forced on, so the length is
  // exact and not just an upper limit.
  const int top = (bits - 1) / 32, bit = (bits - 1) % 32;
  F v = F::random_words(top + 1, random_u32);
  const std::uint32_t mask = bit == 31 ? ~0u : (2u << bit) - 1;
  v.set_word(top, (v.word(top) & mask) | (1u << bit));
  return v;
}

// Sets only the sign bit, giving -2^(kBits-1), the one value besides 0 that equals its own
// negation.
template <class F>
F min_value() {
  return F::shift_left(F::from_u32(1), F::kBits - 1);
}

// Adds 1 before negating, because negating the minimum itself would wrap back to the minimum. The
// result is 2^(kBits-1) - 1.
template <class F>
F max_value() {
  return -(min_value<F>() + F::from_u32(1));
}

// Right-to-left square and multiply with the type's own product and remainder. Valid
// while the products fit the signed range, i.e. for moduli below 2^(16N - 1).
template <class F>
F reference_mod_pow(F base, F e, const F& p) {
  // Takes the exponent by value, so the caller's copy survives. % keeps the sign of its left
  // operand, so a negative base with an odd exponent can give a negative result. For (-2)^3 mod 5,
  // result becomes -2, base becomes 4, then -8 % 5 gives -3. An exponent of 0 or less skips the
  // loop and returns 1.
  F result = F::from_u32(1);
  base = base % p;
  while (F::compare(e, F()) > 0) {
    if ((e.word(0) & 1) != 0) result = (result * base) % p;
    e = F::shift_right(e, 1);
    base = (base * base) % p;
  }
  return result;
}

template <class F>
void check_small_operands_against_int128() {
  // Operands stay within 64 bits so that the 128-bit reference is exact: the largest product, of
  // two minimum values, is 2^126. The list has zero, both signs and both ends of the 64-bit range,
  // and each value is later paired with every other and with itself.
  std::vector<std::int64_t> values = {0,
                                      1,
                                      -1,
                                      2,
                                      -2,
                                      3,
                                      7,
                                      -7,
                                      1000000007,
                                      -4,
                                      std::numeric_limits<std::int64_t>::max(),
                                      std::numeric_limits<std::int64_t>::min()};
  for (int i = 0; i < 40; ++i) {
    const auto r = static_cast<std::int64_t>(rng()());
    values.push_back(r);
    // Shifting by 0 to 62 bits spreads the magnitudes. Raw 64-bit draws are nearly all close to
    // full length and would seldom exercise short operands.
    values.push_back(r >> (rng()() % 63));
  }
  for (std::int64_t x : values) {
    const F a = from_i128<F>(x);
    i128 got = 0;
    ASSERT_TRUE(to_i128(a, &got));
    ASSERT_EQ(got, x);
    ASSERT_TRUE(to_i128(F::negate(a), &got));
    EXPECT_EQ(got, -static_cast<i128>(x));
    // The magnitude is formed in unsigned 128-bit arithmetic because the minimum 64-bit value has
    // no positive counterpart in its own type. bit_length is expected to count bits of the
    // magnitude, not of the two's complement form: -4 has magnitude 4, so 3 bits.
    const u128 mag = x < 0 ? -static_cast<u128>(x) : x;
    int bits = 0;
    while (bits < 128 && (mag >> bits) != 0) ++bits;
    EXPECT_EQ(F::bit_length(a), bits) << x;
    // The counts cover no shift, shifts inside a word, and 31, 32 and 33 around the word boundary,
    // where the code must switch from moving bits to moving whole words.
    for (int k : {0, 1, 5, 31, 32, 33, 63}) {
      ASSERT_TRUE(to_i128(F::shift_left(a, k), &got));
      // Expected as a product with 2^k, which avoids left-shifting a negative number; with k at
      // most 63 it stays within 2^126.
      EXPECT_EQ(got, static_cast<i128>(x) * (static_cast<i128>(1) << k)) << x << " << " << k;
      ASSERT_TRUE(to_i128(F::shift_right(a, k), &got));
      // A right shift rounds towards minus infinity, unlike division: -7 >> 1 is -4, while -7 / 2
      // is -3.
      EXPECT_EQ(got, static_cast<i128>(x) >> k) << x << " >> " << k;
      // A negative count shifts the other way.
      EXPECT_EQ(F::shift_right(a, -k), F::shift_left(a, k));
      EXPECT_EQ(F::shift_left(a, -k), F::shift_right(a, k));
    }
    for (std::int64_t y : values) {
      const F b = from_i128<F>(y);
      const i128 X = x, Y = y;
      ASSERT_TRUE(to_i128(a + b, &got));
      EXPECT_EQ(got, X + Y);
      ASSERT_TRUE(to_i128(a - b, &got));
      EXPECT_EQ(got, X - Y);
      ASSERT_TRUE(to_i128(a * b, &got));
      EXPECT_EQ(got, X * Y) << x << " * " << y;
      EXPECT_EQ(F::compare(a, b), X < Y ? -1 : (X > Y ? 1 : 0));
      // A zero divisor is left out because X / Y would be undefined in the reference;
      // EdgesOfTheRange covers it. The reference truncates towards zero, so divmod must too: -7 by
      // 2 gives quotient -3 and remainder -1. The minimum 64-bit value divided by -1 is 2^63,
      // which 128 bits hold.
      if (y != 0) {
        F q, r;
        F::divmod(a, b, &q, &r);
        ASSERT_TRUE(to_i128(q, &got));
        EXPECT_EQ(got, X / Y) << x << " / " << y;
        ASSERT_TRUE(to_i128(r, &got));
        EXPECT_EQ(got, X % Y) << x << " % " << y;
      }
    }
  }
}

TEST(FixedIntTest, SmallOperandsAgreeWithInt128) {
  check_small_operands_against_int128<FixedInt288>();
  check_small_operands_against_int128<FixedInt2048>();
}

// The narrow type's wrapped results are the low words of the exact results in the wide one.
TEST(FixedIntTest, NarrowArithmeticWrapsLikeTheLowWordsOfTheWide) {
  // Copies the words without extending the sign, so a negative narrow value becomes a large
  // positive wide one. That does not matter here: the low 9 words of a sum, difference or product
  // depend only on the low 9 words of the operands.
  auto widen = [](const FixedInt288& v) {
    FixedInt2048 w;
    for (int i = 0; i < FixedInt288::kWords; ++i) w.set_word(i, v.word(i));
    return w;
  };
  auto low_words_equal = [](const FixedInt288& n, const FixedInt2048& w) {
    for (int i = 0; i < FixedInt288::kWords; ++i) {
      if (n.word(i) != w.word(i)) return false;
    }
    return true;
  };
  for (int i = 0; i < 200; ++i) {
    FixedInt288 a = FixedInt288::random_words(9, random_u32);
    FixedInt288 b = FixedInt288::random_words(1 + i % 9, random_u32);
    // random_words clears the top bit when it fills all 9 words, so word 8 is drawn again to let
    // negative values occur. For b this happens on odd rounds only; even rounds keep it
    // non-negative and from 1 to 9 words long.
    a.set_word(8, random_u32());  // both signs
    b.set_word(8, i % 2 == 0 ? b.word(8) : random_u32());
    EXPECT_TRUE(low_words_equal(a * b, widen(a) * widen(b)));
    EXPECT_TRUE(low_words_equal(a + b, widen(a) + widen(b)));
    EXPECT_TRUE(low_words_equal(a - b, widen(a) - widen(b)));
  }
}

TEST(FixedIntTest, EdgesOfTheRange) {
  using F = FixedInt288;
  const F max = max_value<F>(), min = min_value<F>();
  ASSERT_EQ(F::sub(F(), F::from_u32(1)), F::from_int(-1));
  EXPECT_TRUE(min.is_negative());
  EXPECT_FALSE(max.is_negative());
  EXPECT_EQ(F::bit_length(max), 287);
  EXPECT_EQ(max + F::from_u32(1), min);  // wraps
  EXPECT_EQ(-min, min);
  EXPECT_EQ(F::bit_length(min), 288);
  F q, r;
  // The true quotient, 2^287, is one above the maximum and wraps to the minimum; the remainder is
  // still exactly 0.
  F::divmod(min, F::from_int(-1), &q, &r);
  EXPECT_EQ(q, min);
  EXPECT_TRUE(F::is_zero(r));
  F::divmod(min, F::from_u32(3), &q, &r);
  EXPECT_EQ(q * F::from_u32(3) + r, min);
  // The remainder takes the dividend's sign: an odd power of 2 leaves 2 when divided by 3, so
  // -2^287 leaves -2.
  EXPECT_EQ(r, F::from_int(-2));
  // Division by zero leaves the dividend as the remainder.
  F::divmod(F::from_u32(5), F(), &q, &r);
  EXPECT_TRUE(F::is_zero(q));
  EXPECT_EQ(r, F::from_u32(5));
  // Outputs may be the operands themselves.
  F a = F::from_u32(47);
  F b = F::from_u32(5);
  // The outputs are crossed on purpose: the quotient lands in the divisor and the remainder in the
  // dividend. Writing either before both inputs had been used would spoil the result, 47 = 9 * 5 +
  // 2.
  F::divmod(a, b, &b, &a);
  EXPECT_EQ(b, F::from_u32(9));
  EXPECT_EQ(a, F::from_u32(2));

  // Counts at or above the width leave only copies of the sign on a right shift, so -5 becomes -1,
  // and nothing but 0 on a left shift.
  EXPECT_EQ(F::shift_right(F::from_int(-5), 288), F::from_int(-1));
  EXPECT_EQ(F::shift_right(F::from_int(-5), 1000), F::from_int(-1));
  EXPECT_TRUE(F::is_zero(F::shift_right(F::from_u32(5), 288)));
  EXPECT_TRUE(F::is_zero(F::shift_left(F::from_int(-1), 288)));
  EXPECT_TRUE(F::is_zero(F::shift_left(F::from_int(-1), std::numeric_limits<int>::max())));
  // The smallest int cannot be negated within int, so turning a negative count round needs care.
  // The result must be that of a huge right shift, which leaves -1 unchanged.
  EXPECT_EQ(F::shift_left(F::from_int(-1), std::numeric_limits<int>::min()), F::from_int(-1));
  EXPECT_EQ(F::shift_left(F::from_u32(1), 287), min);
  EXPECT_EQ(F::from_u64(0xffffffffffffffffu).low_u64(), 0xffffffffffffffffu);
  // from_u64 treats its argument as unsigned, so all 64 bits set remains positive in 288 bits;
  // from_int carries the sign over.
  EXPECT_FALSE(F::from_u64(0xffffffffffffffffu).is_negative());
  EXPECT_TRUE(F::from_int(std::numeric_limits<std::int32_t>::min()).is_negative());
}

// Long division estimates each quotient word from the top words and must correct it now
// and then; these operands need the rare second correction (adding the divisor back).
TEST(FixedIntTest, DivisionCorrectionSteps) {
  struct Case {
    const char *u, *v, *q, *r;
  };
  // In the second case, dividing the top two words of u, 0x7fffffffffffffff, by the top word of v
  // estimates 0x80000000. Testing with the next word of v compares 0x7fffffff00000000 with
  // 0x7fffffff00000002 and finds nothing wrong, yet the true quotient word is 0x7fffffff. Only the
  // subtraction of the whole product reveals it by going negative. Ordinary random operands hardly
  // ever reach this path.
  const Case cases[] = {
      {"0xfffffffeffffffff0000000100000000", "0x17fffffffffffffff", "0xaaaaaaa9ffffffff",
       "0x12aaaaaaaffffffff"},
      {"0x7fffffffffffffff0000000200000002", "0xfffffffffffffffeffffffff", "0x7fffffff",
       "0xffffffff8000000180000001"},
      {"0xfffffffeffffffff00000001fffffffe", "0xffffffffffffffff7fffffff", "0xfffffffe",
       "0xffffffff80000001fffffffc"},
      {"0x7fffffff0000000000007ffffffffffe", "0x7fffffff7ffffffffffffffe", "0xfffffffe",
       "0x7fffffff00008001fffffffa"},
  };
  for (const Case& c : cases) {
    FixedInt288 q, r;
    FixedInt288::divmod(FixedInt288::from_string(c.u), FixedInt288::from_string(c.v), &q, &r);
    EXPECT_EQ(hex(q), c.q) << c.u;
    EXPECT_EQ(hex(r), c.r) << c.u;
  }
}

TEST(FixedIntTest, FromString) {
  struct Case {
    const char* text;
    std::int64_t value;
  };
  // A 0x prefix outranks a suffix, so the b in "0x10b" is a digit, while a trailing h, b or o in
  // either case selects the base when there is no prefix. Characters that are not digits of the
  // base are skipped: "2b" has no binary digit and gives 0, and "12-3" gives 123. After a leading
  // minus the prefix is not recognised, so "-0x10" loses its x and becomes decimal -10.
  const Case cases[] = {
      {"", 0},        {"0x1F", 31}, {"1Fh", 31},    {"1fH", 31},     {"31", 31},
      {"-12", -12},   {"101b", 5},  {"1B", 1},      {"17o", 15},     {"0x", 0},
      {"0x10b", 267}, {"0xb", 11},  {"-0x10", -10}, {"1 000", 1000}, {"+7", 7},
      {"9h", 9},      {"2b", 0},    {"12-3", 123},  {"-", 0},        {"89O", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FixedInt288::from_string(c.text), from_i128<FixedInt288>(c.value)) << c.text;
    EXPECT_EQ(FixedInt2048::from_string(c.text), from_i128<FixedInt2048>(c.value)) << c.text;
  }
  // Digits beyond the width wrap: 2^288 + 5 is 5.
  EXPECT_EQ(FixedInt288::from_string("0x1" + std::string(71, '0') + "5"), FixedInt288::from_u32(5));
  // 1024 bits with the top one set print as 256 hex digits after "0x", so no leading digit was
  // lost in parsing.
  EXPECT_EQ(hex(FixedInt2048::from_string(kPrime1024)).size(), 2u + 256u);
}

// The byte forms given for the wire, load_words and the other fixed examples.
TEST(FixedIntTest, FixedExamples) {
  // The form is 0x5B, a sign byte, the number of leading zero words, the remaining words from the
  // most significant down, each big-endian, and 0x5D. 0x123456789 needs 2 of 9 words, hence count
  // 7. The count depends on the width, so 1 is sent with 8 by the narrow type and 0x3F by the wide
  // one. Negative values travel as a magnitude with sign byte 1.
  EXPECT_EQ(wire(FixedInt288()), (Bytes{0x5B, 0x00, 0x09, 0x5D}));
  EXPECT_EQ(wire(FixedInt288::from_u32(1)), (Bytes{0x5B, 0x00, 0x08, 0, 0, 0, 1, 0x5D}));
  EXPECT_EQ(wire(FixedInt2048::from_u32(1)), (Bytes{0x5B, 0x00, 0x3F, 0, 0, 0, 1, 0x5D}));
  EXPECT_EQ(wire(FixedInt288::from_int(-1)), (Bytes{0x5B, 0x01, 0x08, 0, 0, 0, 1, 0x5D}));
  EXPECT_EQ(wire(FixedInt288::from_u64(0x123456789)),
            (Bytes{0x5B, 0x00, 0x07, 0, 0, 0, 1, 0x23, 0x45, 0x67, 0x89, 0x5D}));

  // Here the least significant word comes first, unlike the wire form, though each word is still
  // big-endian. Byte 3 therefore has weight 1, and byte 15, the last of word 3, has weight 2^96.
  Bytes digest(16, 0);
  digest[3] = 1;
  EXPECT_EQ(FixedInt288::load_words(digest, 4), FixedInt288::from_u32(1));
  digest[3] = 0;
  digest[15] = 1;
  EXPECT_EQ(FixedInt288::load_words(digest, 4),
            FixedInt288::shift_left(FixedInt288::from_u32(1), 96));

  FixedInt2048 e = FixedInt2048::from_u32(12345);
  EXPECT_EQ(FixedInt2048::mod_pow(FixedInt2048::from_u32(3), e, FixedInt2048::from_u32(7)),
            FixedInt2048::from_u32(6));  // 3 has order 6 and 12345 = 3 (mod 6)
  EXPECT_TRUE(FixedInt2048::is_zero(e));
  FixedInt288 zero;
  // An exponent of 0 gives 1.
  EXPECT_EQ(FixedInt288::mod_pow(FixedInt288::from_u32(9), zero, FixedInt288::from_u32(7)),
            FixedInt288::from_u32(1));
  EXPECT_TRUE(FixedInt288::is_zero(zero));

  EXPECT_EQ(FixedInt288::mod_inverse(FixedInt288::from_u32(3), FixedInt288::from_u32(7)),
            FixedInt288::from_u32(5));
  // An operand above the modulus is reduced first: 10 becomes 3, and 3 * 5 = 15 leaves 1 modulo 7.
  EXPECT_EQ(FixedInt288::mod_inverse(FixedInt288::from_u32(10), FixedInt288::from_u32(7)),
            FixedInt288::from_u32(5));
  EXPECT_EQ(FixedInt288::bit_length(FixedInt288::from_int(-4)), 3);
}

// 0 stands for "no inverse", which is unambiguous because 0 is never an inverse for a modulus
// above 1. Besides operands sharing a factor with the modulus, such as 6 and 9, a negative operand
// or a modulus of 1 or less also gives 0. So -3 modulo 7 gives 0 although the congruent 4 has the
// inverse 2.
TEST(FixedIntTest, ModInverseWhereThereIsNone) {
  using F = FixedInt288;
  struct Case {
    std::int32_t a, m;
  };
  const Case cases[] = {{0, 7}, {14, 7}, {6, 9}, {-3, 7}, {3, -7}, {3, 0}, {3, 1}, {0, 1}};
  for (const Case& c : cases) {
    EXPECT_TRUE(F::is_zero(F::mod_inverse(F::from_int(c.a), F::from_int(c.m))))
        << c.a << " mod " << c.m;
  }
  EXPECT_EQ(F::mod_inverse(F::from_u32(1), F::from_u32(2)), F::from_u32(1));
}

TEST(FixedIntTest, IdentitiesOnRandom1024BitValues) {
  using F = FixedInt2048;
  const F p = F::from_string(kPrime1024);
  for (int i = 0; i < 20; ++i) {
    // A residue a below p: its inverse agrees with Fermat's a^(p-2).
    const F a = F::random_words(32, random_u32) % p;
    const F w = F::mod_inverse(a, p);
    F fermat = p - F::from_u32(2);
    EXPECT_EQ(w, F::mod_pow(a, fermat, p));
    EXPECT_EQ(F::mod_inverse(a + p, p), w);  // a >= m is reduced first

    // Below 2^1023 the products fit the signed range, so they can be reduced directly.
    const F m = random_bits<F>(1023);
    const F x = random_bits<F>(1000 + i) % m;
    const F inv = F::mod_inverse(x, m);
    // m is random and may share a factor with x; the inverse is then 0 and there is no product to
    // check.
    if (!F::is_zero(inv)) {
      EXPECT_EQ((x * inv) % m, F::from_u32(1));
      EXPECT_LT(inv, m);
    }
    const F b = random_bits<F>(1023), c = random_bits<F>(1023 - i);
    const F q = random_bits<F>(1023);
    EXPECT_EQ((b * c) % q, ((b % q) * (c % q)) % q);

    // a = quotient * divisor + remainder, |remainder| < |divisor|, remainder has a's sign.
    F dividend = random_bits<F>(1500 + 20 * i), divisor = random_bits<F>(40 + 60 * i);
    // Taking signs from i modulo 2 and modulo 3 brings up all four sign combinations within any
    // six consecutive rounds.
    if (i % 2 == 1) dividend = -dividend;
    if (i % 3 == 1) divisor = -divisor;
    F quotient, remainder;
    F::divmod(dividend, divisor, &quotient, &remainder);
    EXPECT_EQ(quotient * divisor + remainder, dividend);
    EXPECT_LT(F::bit_length(remainder), F::bit_length(divisor) + 1);
    EXPECT_LT(F::compare(remainder.is_negative() ? -remainder : remainder,
                         divisor.is_negative() ? -divisor : divisor),
              0);
    EXPECT_TRUE(F::is_zero(remainder) || remainder.is_negative() == dividend.is_negative());
  }
}

TEST(FixedIntTest, ModPowAgreesWithSquareAndMultiply) {
  using F = FixedInt2048;
  for (int i = 0; i < 24; ++i) {
    // Odd and even moduli of many sizes, below 2^1023 so that the reference is exact.
    F m = random_bits<F>(2 + i * 43);
    // Adding the lowest bit turns an odd m into the next even number, 5 into 6, and leaves an even
    // m alone. The other rounds keep whichever parity was drawn, so both of mod_pow's methods get
    // used.
    if (i % 3 == 0) m = m + F::from_u32(m.word(0) & 1);  // even
    F base = random_bits<F>(1 + (i * 97) % 1200);        // also above the modulus
    // With a negative base both sides must agree on the sign too, since the reference can return a
    // negative remainder.
    if (i % 4 == 3) base = -base;
    const F e = random_bits<F>(1 + (i * 37) % 300);
    F e_copy = e;
    EXPECT_EQ(F::mod_pow(base, e_copy, m), reference_mod_pow(base, e, m)) << "case " << i;
    EXPECT_TRUE(F::is_zero(e_copy));
  }
  // The narrow type with a 127-bit modulus, as the small group uses it.
  using G = FixedInt288;
  // Residues below 2^127 have products below 2^254, which fit the signed 288-bit range, so the
  // reference is exact here as well.
  const G p = G::from_string("0x7fffffffffffffffffffffffffffffff");  // 2^127 - 1, prime
  for (int i = 0; i < 20; ++i) {
    const G base = G::random_words(4, random_u32) % p;
    const G e = G::random_words(4, random_u32);
    G e_copy = e;
    EXPECT_EQ(G::mod_pow(base, e_copy, p), reference_mod_pow(base, e, p));
  }
  // Full-width odd moduli, checked by (a^x)^y = a^(xy).
  for (const F& m : {max_value<F>(), random_bits<F>(2040)}) {
    // Products of residues this large exceed the type's width, so reference_mod_pow cannot serve,
    // and the identity takes its place.
    const F odd = (m.word(0) & 1) != 0 ? m : m + F::from_u32(1);
    const F a = random_bits<F>(2000);
    const F x = random_bits<F>(90), y = random_bits<F>(70);
    // x * y has at most 160 bits and is therefore exact; a wrapped product would break the
    // identity. x and y are copied because each call clears its exponent.
    F xc = x, yc = y, xy = x * y;
    const F ax = F::mod_pow(a, xc, odd);
    EXPECT_EQ(F::mod_pow(ax, yc, odd), F::mod_pow(a, xy, odd));
  }
  // Exponents <= 0 give 1, a zero modulus 0, modulus 1 gives 0.
  F neg = F::from_int(-3);
  EXPECT_EQ(F::mod_pow(F::from_u32(5), neg, F::from_u32(7)), F::from_u32(1));
  EXPECT_TRUE(F::is_zero(neg));
  F e = F::from_u32(3);
  EXPECT_TRUE(F::is_zero(F::mod_pow(F::from_u32(5), e, F())));
  // Set again so that the check with modulus 1 really runs with exponent 3, whatever the call
  // before did to e.
  e = F::from_u32(3);
  EXPECT_TRUE(F::is_zero(F::mod_pow(F::from_u32(5), e, F::from_u32(1))));
  // The exponent may be the base: it is read before it is zeroed.
  F x = F::from_u32(3);
  EXPECT_EQ(F::mod_pow(x, x, F::from_u32(1000)), F::from_u32(27));
  EXPECT_TRUE(F::is_zero(x));
}

// Results computed independently for the 1024-bit prime, where the products exceed the
// signed range of the type.
TEST(FixedIntTest, ModPowKnownAnswersFor1024BitPrime) {
  using F = FixedInt2048;
  struct Case {
    const char *base, *e, *result;
  };
  // The rows cover a 160-bit exponent, one about as long as the prime, a base much wider than the
  // prime, a negative base whose odd exponent gives a negative result, and the tiny exponent 3.
  // Results are compared as text, so they must match the output of hex() exactly.
  const Case cases[] = {
      {"0xa170b33839263059f28c105d1fb17c2390c192cfd3ac94af0f21ddb66cad4a268d116ece1738f7d93d9c17"
       "2411e20b8f6b0d549b6f03675a1600a35a099950d836f675cc81e74ef5e8e25d940ed904759531985d5d9dc9"
       "f81818e811892f902bd23f0824128b2f330c5c7fd0a6a3a4506513270e269e0d37f2a74de452e6b438",
       "0x93bd04cf0fd630f1f29d0da9953f48f1a09f76b5",
       "0x8330615b15f9b8fae410cd760b67c13c11d62e0fdfe1a1233f1ed32cad6ef788fd0f7ec9a6436e84ee14ae"
       "cc0d3d4748d808a873c91cc6791180c9029a5169337ca62e6bafaad6b6bed6e1d2642d395bb4d902070e8e76"
       "25e62024fafc768589238ae1b6365c800407c6caec12782919b7440f8ece59cfc907b3c32016e6ba5e"},
      {"0x47a102da907a70c31012f037b64ce4228c38fb2918f135d25f557203301850c5a38fd547923a736994e3bf"
       "911a61dbe22e44158bae97ba94d0eda82f8f6d05584ef8aa38922766581e27a1c08a6a63ec24ede6a46b4cb2"
       "424a23d5962217beaddbc496cb8e81973e0becd7b03898d190f9ebdacc0cb1e29c658cda1495e60af5",
       "0xfaecbd389be4bcfc49b64a0872e6cc3ababced2057ee05cde00902c77ebff206867347214cdd2055930d6e"
       "af14f4733f3e7d1bfbc7a2ea20b2f14c942e05319acb5c74273f98e2774cbd87ad5c90a9587403e430ec66a7"
       "8795e761d17731af10506bf2efc6f877186d76b07e881ed162ae2eb1547f15052434b9b5df9e7769b1",
       "0x98abb7966ca1a5f9062d77f62485b9e091adbd0e4a62e8209c60fc5734a56233b9e05bae7aba8e97c2c044"
       "af04c8de39f86b0bd0ee207e9d5f6a8e44bd4a64b638a41747ed1ccd7652100bcce755fced9f295c04206b04"
       "afeaeeb30fd44c4681519925d05239032524076ac9e429a369332a6757719619e7aecdd07e35c669f4"},
      {"0xfe621df9fd789c6539382b0537e65affb2297631a992f0ce583505c6af0758d5563dab2cd31ee315128862"
       "c33a4fb774eb5248db40af72158370d269a9a5ae658f33fe3b890b93f448b3a5aa3c814f426dcbb394fb36bb"
       "2d420f0f88080b10a3d6b2aa05e11ab2715945795e8229451abd81f1d69ed617f5e837d70820fe119a72d174"
       "c9df6acc011cdd9474031b7f26144b98289fcd59a54a7bb1fee08f571242425051c1ccd17f9acae01f5057ca"
       "02135e92b1d3f28ede0d7ac3baea9e13deef86ab1031d0f646e1f40a097c976bf46c697d2caf82eeeacbe226"
       "e875555790f82ec1d3fcff2a3af4d46b0a18e8830e07bc1e398f1012bd4ace",
       "0x1211c70cf49952399c4aaeac137dc76fb0f17a301",
       "0x6f01749e0450bf715dc99d1395035449dca9b75e9f11fdfabca700d13f2a71c88a50ed7da4ac858fe50a16"
       "b45b82da9646a308f1bccd21479acbafbac8ce93957b32192c447b97d558bc000842c9ee10b3b295f3eadbb3"
       "fb1b8790dfb5ad302e3c7e8e4615ec6136d38c9f77ce355157414a57b4d4c063d703e5b717f109c122"},
      {"-0xa62d1c9af0153e7c2a26a2c0bd3b1287fff52ddf5d616499c9e25a7605aec6f0245bd86d40fc891b4a6a5"
       "0df4db4d66a3a47469a4d8cdb305fdd2e16096e36aab0d1bc52d9230d977ee22571594720771f8ca8181166d"
       "2287672fdf2022a96fb1a14a0f9e77f1b103cdf1582b0eab477d26415479c65dc9f503f63af83",
       "0x1777a8948c893b618677",
       "-0x23f8062fefe35add6923dea1cecc5bf4dce55d539e9e13fc7231853a0e6f4e01d5d5dcefcc682cc1457b29"
       "8c409395f6fdc82c2f4f416caa9acb8cb5fc98dd276be2dc13e06246018c715cf16724808e4cef54f5417777"
       "e7b6436a272613ed1207aa3bc3c55ce79b9945a1020eb7bef3130dc4027998391b260e3913b1e05fde"},
      {"0xdfe01893f3aed0b6c7ac1491def88334e647cb8f74e69a5d0dd27a65bd628881ad1b72dba7abe1c29e1a8e"
       "f4f341e07a83f73f16dbf4a8b2b0c4312d20203626f3fe39c0519088f590fbbd119c1caaf75e8766ed88daf4"
       "016b4013ef254b0c4e010c4759482c9cbc43435cc52eae05cf96d0cc5fd4c28c2e7c26847f0316909e",
       "0x3",
       "0x2b33ebc3cc3f1ed43ebfa17cf1e0bf8a0ff50e54fa9c04d3400d4f6c9391d0367bd88e4db66acbf565dc31"
       "17ad5ec6f216f55b78d020a22484dd5e7642687df6be1053d9224c2a14745fe474e474e642bda40d811f8dd1"
       "f6609ab4915b94d7dbb718834973624d238bb85b44924365b88a9b02f277457be79665cfb829b7d815"},
  };
  const F p = F::from_string(kPrime1024);
  for (const Case& c : cases) {
    // "-0x..." would be read as decimal digits, so the sign is applied here.
    const std::string_view text = c.base;
    const F base = text[0] == '-' ? -F::from_string(text.substr(1)) : F::from_string(text);
    F e = F::from_string(c.e);
    EXPECT_EQ(hex(F::mod_pow(base, e, p)), c.result) << c.base;
  }
  // Fermat: a^(p-1) = 1 for every residue.
  F e = p - F::from_u32(1);
  EXPECT_EQ(F::mod_pow(F::from_string(cases[0].base), e, p), F::from_u32(1));
}

TEST(FixedIntTest, RandomWords) {
  std::uint32_t next = 0;
  auto counter = [&next] { return 0xfffffff0u + next++; };
  const FixedInt288 a = FixedInt288::random_words(3, counter);
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(a.word(0), 0xfffffff0u);  // the first call fills the least significant word
  EXPECT_EQ(a.word(2), 0xfffffff2u);
  EXPECT_EQ(a.word(3), 0u);
  next = 0;
  const FixedInt288 b = FixedInt288::random_words(20, counter);
  EXPECT_EQ(next, 9u);                // at most N calls
  // The ninth call returns 0xfffffff8, and clearing its top bit leaves 0x7ffffff8. In the
  // three-word value above, word 2 keeps its top bit because it is not the highest word of the
  // type.
  EXPECT_EQ(b.word(8), 0x7ffffff8u);  // top bit cleared
  EXPECT_FALSE(b.is_negative());
  EXPECT_TRUE(FixedInt288::is_zero(FixedInt288::random_words(0, counter)));
  EXPECT_TRUE(FixedInt288::is_zero(FixedInt288::random_words(-1, counter)));
}

TEST(FixedIntTest, StoreAndLoadWords) {
  const FixedInt2048 v = FixedInt2048::random_words(8, random_u32);
  MemorySink sink(std::make_unique<DynamicMemoryBuffer>(16));
  ASSERT_TRUE(v.store_words(sink, 8));
  const auto bytes = sink.buffer()->bytes();
  ASSERT_EQ(bytes.size(), 32u);
  // Least significant word first, each big-endian.
  EXPECT_EQ(bytes[0], v.word(0) >> 24);
  EXPECT_EQ(bytes[3], v.word(0) & 0xff);
  EXPECT_EQ(bytes[31], v.word(7) & 0xff);
  EXPECT_EQ(FixedInt2048::load_words(std::span<const std::uint8_t>(bytes.data(), bytes.size()), 8),
            v);
  MemorySource source(sink.buffer(), false);
  EXPECT_EQ(FixedInt2048::load_words(source, 8), v);
  EXPECT_TRUE(source.ok());

  // Only the lowest k words are written; k above N writes N.
  MemorySink five(std::make_unique<DynamicMemoryBuffer>(16));
  ASSERT_TRUE(FixedInt288::from_u64(0x0102030405060708u).store_words(five, 5));
  EXPECT_EQ(five.buffer()->length(), 20u);
  MemorySink all(std::make_unique<DynamicMemoryBuffer>(16));
  ASSERT_TRUE(FixedInt288::from_u32(1).store_words(all, 100));
  EXPECT_EQ(all.buffer()->length(), 36u);

  // A short source: the words read are kept, the rest stay 0, the source says ReadError.
  Bytes six = {0, 0, 0, 7, 0, 0};
  ExternalMemoryBuffer buffer(6, six.data(), 6, false);
  MemorySource short_source(&buffer, false);
  // The first four bytes form the word 7; the two left over cannot fill a second word and do not
  // show up in the value.
  EXPECT_EQ(FixedInt288::load_words(short_source, 4), FixedInt288::from_u32(7));
  EXPECT_EQ(short_source.error(), Source::kReadError);
  // Loading from a byte span yields the same value, but with no source to carry an error a short
  // input goes unreported, so a caller who cares must check the length.
  EXPECT_EQ(FixedInt288::load_words(six, 4), FixedInt288::from_u32(7));
}

template <class F>
void check_round_trips() {
  // The minimum value belongs here because its magnitude, 2^(kBits-1), has no positive counterpart
  // in the type and still has to survive the sign-and-magnitude form.
  std::vector<F> values = {F(), F::from_u32(1), F::from_int(-1), min_value<F>(), max_value<F>()};
  for (int i = 0; i < 30; ++i) {
    F v = F::random_words(1 + i % F::kWords, random_u32);
    values.push_back(i % 2 == 0 ? v : -v);
  }
  for (const F& v : values) {
    Bytes bytes = wire(v);
    bytes.push_back(0xAA);  // the next field is left unread
    // Starts at 99 so that a read which returned true without storing anything would be noticed,
    // even for the value 0.
    F back = F::from_u32(99);
    const ReadResult r = read_wire(bytes, &back);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.position, bytes.size() - 1);
    EXPECT_EQ(back, v) << hex(v);
  }
}

TEST(FixedIntTest, WireRoundTrip) {
  check_round_trips<FixedInt288>();
  check_round_trips<FixedInt2048>();
}

// Every bad input stops at the first bad field with its error, consumes nothing past that
// field, and leaves the value 0.
TEST(FixedIntTest, BadWireInput) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
    std::int32_t error;
    std::uint32_t position;
  };
  // A wrong byte counts as consumed, so a bad sign byte stops at position 2, whereas a field cut
  // short is not: "short word" stays at 3 with two bytes left. In "too many words" the count 7
  // announces two words, ending at byte 11, and the twelfth byte is taken for the closing bracket.
  // A count of 9 or more means no words at all and is accepted as 0, whatever the sign byte.
  const Case cases[] = {
      {"empty", {}, false, Source::kReadError, 0},
      {"no bracket", {0x5D, 0x00, 0x09, 0x5D}, false, Source::kReadProtocolError, 1},
      {"bracket only", {0x5B}, false, Source::kReadError, 1},
      {"sign byte 2", {0x5B, 0x02, 0x09, 0x5D}, false, Source::kReadProtocolError, 2},
      {"no count", {0x5B, 0x00}, false, Source::kReadError, 2},
      {"short word", {0x5B, 0x00, 0x08, 0x00, 0x00}, false, Source::kReadError, 3},
      {"no end", {0x5B, 0x00, 0x08, 0, 0, 0, 1}, false, Source::kReadError, 7},
      {"wrong end", {0x5B, 0x00, 0x08, 0, 0, 0, 1, 0x5B}, false, Source::kReadProtocolError, 8},
      {"too many words",
       {0x5B, 0x00, 0x07, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x5D},
       false,
       Source::kReadProtocolError,
       12},
      {"count above N", {0x5B, 0x00, 0x40, 0x5D}, true, 0, 4},
      {"count 0x80", {0x5B, 0x01, 0x80, 0x5D}, true, 0, 4},
      {"count 0xFF", {0x5B, 0x00, 0xFF, 0x5D}, true, 0, 4},
      {"minus zero", {0x5B, 0x01, 0x09, 0x5D}, true, 0, 4},
  };
  for (const Case& c : cases) {
    // Starts non-zero so that the final check proves read() itself cleared the value, on failure
    // as well.
    FixedInt288 v = FixedInt288::from_u32(42);
    const ReadResult r = read_wire(c.bytes, &v);
    EXPECT_EQ(r.ok, c.ok) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_EQ(r.position, c.position) << c.what;
    EXPECT_TRUE(FixedInt288::is_zero(v)) << c.what;
  }
  // A wide value offered to the narrow type: its count of leading zero words is 9 or
  // more, so no words are read and the first word byte fails the closing bracket.
  const Bytes wide = wire(FixedInt2048::shift_left(FixedInt2048::from_u32(1), 300));
  FixedInt288 narrow;
  const ReadResult r = read_wire(wide, &narrow);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, Source::kReadProtocolError);
  EXPECT_EQ(r.position, 4u);
}

TEST(FixedIntTest, DestructionWipesTheWords) {
  // Constructing in raw storage lets the bytes be examined after the explicit destructor call,
  // when the object itself may no longer be used. The value -1 sets every bit of every word, so
  // any word left unwiped would show.
  alignas(FixedInt2048) unsigned char storage[sizeof(FixedInt2048)];
  auto* v = new (storage) FixedInt2048(FixedInt2048::from_int(-1));
  v->~FixedInt2048();
  for (unsigned char byte : storage) ASSERT_EQ(byte, 0);
}

}  // namespace
}  // namespace VType
