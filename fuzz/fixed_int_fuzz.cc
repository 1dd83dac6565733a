// The wire form of the fixed-width integers over arbitrary bytes.
//
// Input: one selector byte (bit 0: FixedInt288 or FixedInt2048; bit 1: arithmetic too),
// then the data. Values are read one after another from a MemorySource until the data
// ends or a read fails. Each read is checked against a direct decoding of the same bytes:
// the same value, the same error code, and the same number of bytes consumed. A good
// value must write and read back to itself; a failed read leaves 0. The data is also
// given to from_string and load_words, which take configuration texts and digests.
//
// With bit 1 the two halves of the data become two operands, and division, mod_pow and
// mod_inverse are checked against their definitions computed in FixedInt2048 with plain
// products and remainders (operands of at most 31 words for the wide type, so that those
// products fit).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "vornhalt/type/fixed_int.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace {

#define FUZZ_CHECK(cond)       \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

struct Decoded {
  std::int32_t error = 0;
  std::size_t consumed = 0;
  bool negative = false;
  std::uint32_t words[64] = {};  // magnitude, least significant first
};

// The wire form decoded byte by byte, independently of the sources.
Decoded decode(const std::uint8_t* p, std::size_t size, int n) {
  Decoded d;
  std::size_t pos = 0;
  auto fail = [&d, &pos](std::int32_t code) {
    d.error = code;
    d.consumed = pos;
    return d;
  };
  if (pos >= size) return fail(1);
  if (p[pos++] != 0x5B) return fail(2);
  if (pos >= size) return fail(1);
  const std::uint8_t sign = p[pos++];
  if (sign > 1) return fail(2);
  d.negative = sign == 1;
  if (pos >= size) return fail(1);
  const int z = p[pos++];
  const int count = z >= n ? 0 : n - z;
  for (int i = count - 1; i >= 0; --i) {
    if (size - pos < 4) return fail(1);
    d.words[i] = (std::uint32_t{p[pos]} << 24) | (std::uint32_t{p[pos + 1]} << 16) |
                 (std::uint32_t{p[pos + 2]} << 8) | p[pos + 3];
    pos += 4;
  }
  if (pos >= size) return fail(1);
  if (p[pos++] != 0x5D) return fail(2);
  d.consumed = pos;
  return d;
}

template <class F>
void check_width(const std::uint8_t* bytes, std::size_t length) {
  VType::ExternalMemoryBuffer buffer(static_cast<std::uint32_t>(length),
                                     const_cast<std::uint8_t*>(bytes),
                                     static_cast<std::uint32_t>(length), false);
  VType::MemorySource source(&buffer, false);
  while (source.ok() && !source.at_end()) {
    const std::uint32_t start = source.position();
    const Decoded expected = decode(bytes + start, length - start, F::kWords);
    F v = F::from_u32(7);
    const bool ok = v.read(source);
    FUZZ_CHECK(ok == (expected.error == 0));
    FUZZ_CHECK(source.error() == expected.error);
    FUZZ_CHECK(source.position() - start == expected.consumed);
    if (!ok) {
      FUZZ_CHECK(F::is_zero(v));
      break;
    }
    F magnitude;
    for (int i = 0; i < F::kWords; ++i) magnitude.set_word(i, expected.words[i]);
    FUZZ_CHECK(v == (expected.negative ? -magnitude : magnitude));

    VType::MemorySink sink(std::make_unique<VType::DynamicMemoryBuffer>(16));
    FUZZ_CHECK(v.write(sink));
    VType::MemorySource again(sink.buffer(), false);
    F back;
    FUZZ_CHECK(back.read(again) && again.at_end() && back == v);
  }

  // Digests and texts.
  const F words = F::load_words(std::span<const std::uint8_t>(bytes, length), F::kWords);
  VType::MemorySink sink(std::make_unique<VType::DynamicMemoryBuffer>(16));
  FUZZ_CHECK(words.store_words(sink, F::kWords));
  FUZZ_CHECK(F::load_words(sink.buffer()->bytes(), F::kWords) == words);
  const F parsed = F::from_string(
      std::string_view(reinterpret_cast<const char*>(bytes), length < 700 ? length : 700));
  (void)parsed;
}

using Wide = VType::FixedInt2048;

template <class F>
Wide widen(const F& v) {
  Wide w = v.is_negative() ? Wide::from_int(-1) : Wide();
  for (int i = 0; i < F::kWords; ++i) w.set_word(i, v.word(i));
  return w;
}

Wide magnitude(const Wide& v) { return v.is_negative() ? -v : v; }

// Right-to-left square and multiply with truncating remainders, as the operation is
// defined.
Wide reference_mod_pow(Wide base, std::uint64_t e, const Wide& p) {
  Wide result = Wide::from_u32(1);
  while (e > 0) {
    if ((e & 1) != 0) result = (result * base) % p;
    e >>= 1;
    base = (base * base) % p;
  }
  return result;
}

Wide gcd(Wide a, Wide b) {
  while (!Wide::is_zero(b)) {
    Wide r = a % b;
    a = b;
    b = r;
  }
  return a;
}

template <class F>
void check_arithmetic(const std::uint8_t* bytes, std::size_t length) {
  constexpr int kOperandWords = F::kWords < 32 ? F::kWords : 31;
  const std::size_t half = length / 2;
  F a = F::load_words(std::span<const std::uint8_t>(bytes, half), kOperandWords);
  F b = F::load_words(std::span<const std::uint8_t>(bytes + half, length - half), kOperandWords);
  const std::uint8_t signs = length > 0 ? bytes[length - 1] : 0;
  if ((signs & 1) != 0) a = -a;
  if ((signs & 2) != 0) b = -b;
  const Wide wa = widen(a), wb = widen(b);

  FUZZ_CHECK(a + b - b == a);
  FUZZ_CHECK(a * b == b * a);
  FUZZ_CHECK(F::compare(a, b) == Wide::compare(wa, wb));

  if (!F::is_zero(b)) {
    F q, r;
    F::divmod(a, b, &q, &r);
    const bool wraps = a == F::shift_left(F::from_u32(1), F::kBits - 1) && b == F::from_int(-1);
    if (!wraps) FUZZ_CHECK(widen(q) * wb + widen(r) == wa);
    FUZZ_CHECK(Wide::compare(magnitude(widen(r)), magnitude(wb)) < 0);
    FUZZ_CHECK(F::is_zero(r) || r.is_negative() == a.is_negative());

    // Up to 64 exponent bits; the last byte's upper bits shorten it.
    const std::uint64_t e = (a.low_u64() ^ (b.low_u64() >> 3)) >> (signs >> 2);
    F exponent = F::from_u64(e);
    const F power = F::mod_pow(a, exponent, b);
    FUZZ_CHECK(F::is_zero(exponent));
    FUZZ_CHECK(widen(power) == reference_mod_pow(wa, e, wb));
  }

  const F x = a.is_negative() ? -a : a;
  const F m = b.is_negative() ? -b : b;
  const F w = F::mod_inverse(x, m);
  if (x.is_negative() || m.is_negative() || F::compare(m, F::from_u32(1)) <= 0) {
    FUZZ_CHECK(F::is_zero(w));
  } else if (F::is_zero(w)) {
    FUZZ_CHECK(gcd(widen(x), widen(m)) != Wide::from_u32(1));  // truly no inverse
  } else {
    FUZZ_CHECK(!w.is_negative() && w < m);
    FUZZ_CHECK((widen(x) * widen(w)) % widen(m) == Wide::from_u32(1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t length = size - 1;
  // An exact-size copy, so that a read one byte too far is caught by the sanitizer.
  auto bytes = std::make_unique<std::uint8_t[]>(length == 0 ? 1 : length);
  if (length > 0) std::memcpy(bytes.get(), data + 1, length);
  const std::uint8_t* p = length == 0 ? nullptr : bytes.get();
  const bool arithmetic = (data[0] & 2) != 0;
  if ((data[0] & 1) == 0) {
    check_width<VType::FixedInt288>(p, length);
    if (arithmetic) check_arithmetic<VType::FixedInt288>(p, length);
  } else {
    check_width<VType::FixedInt2048>(p, length);
    if (arithmetic) check_arithmetic<VType::FixedInt2048>(p, length);
  }
  return 0;
}
