// The wire form of the fixed-width integers over arbitrary bytes.
//
// Input: one selector byte (bit 0: FixedInt288 or FixedInt2048), then the data. Values
// are read one after another from a MemorySource until the data ends or a read fails.
// Each read is checked against a direct decoding of the same bytes: the same value, the
// same error code, and the same number of bytes consumed. A good value must write and
// read back to itself; a failed read leaves 0. The data is also given to from_string and
// load_words, which take configuration texts and digests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "type/fixed_int.h"
#include "type/memory_buffer.h"
#include "type/memory_sink.h"
#include "type/memory_source.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t length = size - 1;
  // An exact-size copy, so that a read one byte too far is caught by the sanitizer.
  auto bytes = std::make_unique<std::uint8_t[]>(length == 0 ? 1 : length);
  if (length > 0) std::memcpy(bytes.get(), data + 1, length);
  if ((data[0] & 1) == 0) {
    check_width<VType::FixedInt288>(length == 0 ? nullptr : bytes.get(), length);
  } else {
    check_width<VType::FixedInt2048>(length == 0 ? nullptr : bytes.get(), length);
  }
  return 0;
}
