// Content checksums: what a replica and its server compare to know that they hold the
// same rows, not only the same transaction number.
//
// A row's digest is a well-mixed 64-bit hash of its id and its wire form (the bytes that
// a change record or a table dump carries for the row). A table's checksum is the sum,
// modulo 2^64, of the digests of its rows: it does not depend on the order of the rows,
// and a change moves it in O(1) (an insert adds the row's digest, an erase subtracts it,
// an update does both). A database's checksum sums, over its tables, each table's
// checksum mixed with the table's index, so that rows moved between tables change it; a
// table without rows adds nothing.
//
// A server computes the same from the bytes it sends: row_digest(id, bytes, length).
// A replica computes it from its rows: row_digest(id, row), which feeds the row's wire
// form to a RowDigest straight when the row type offers
//   void add_wire(VTES::RowDigest& digest) const;
// and otherwise writes the row through a memory sink first.
//
// Thread safety: pure functions.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"

namespace VTES {

__extension__ typedef unsigned __int128 U128;

namespace internal {

inline constexpr uint64_t kDigestKeys[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull,
                                            0x8ebc6af09c88c6e3ull, 0x589965cc75374cc3ull};

// The two halves of the 128-bit product, folded.
inline uint64_t fold_product(uint64_t a, uint64_t b) {
  const U128 r = static_cast<U128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// Little-endian loads, so that the digest of given bytes is the same on every host.
inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

}  // namespace internal

// The digest of one row, fed its wire form in pieces of any size: the result depends
// only on the id and the bytes in order. The bytes are taken as little-endian 64-bit
// words (the last padded with zero bytes); word k, mixed with a key of its own place,
// is multiplied by a constant into 128 bits and folded to 64, and the words' products
// are summed (so that they do not wait on one another). The sum, the id and the byte
// count are mixed into the result.
class RowDigest {
 public:
  explicit RowDigest(uint64_t id) : id_(id) {}

  // The next n bytes (1 to 8), in the low bytes of `bits` (the others zero), the first
  // byte lowest.
  [[gnu::always_inline]] void add_bits(uint64_t bits, unsigned n) {
    count_ += n;
    word_ |= bits << (8 * filled_);
    filled_ += n;
    if (filled_ < 8) return;
    filled_ -= 8;
    add_word(word_);
    word_ = filled_ == 0 ? 0 : bits >> (8 * (n - filled_));
  }
  // A 16-bit value as the wire has it (big-endian).
  [[gnu::always_inline]] void add_uint16(uint16_t v) {
    add_bits(uint64_t(v >> 8) | uint64_t(v & 0xFF) << 8, 2);
  }
  [[gnu::always_inline]] void add_bytes(const uint8_t* p, size_t n) {
    if (n == 0) return;
    const size_t all = n;
    count_ += n;
    // Whole words leave the fill of the word being built as it is, so each is split at
    // the same place.
    if (filled_ == 0) {
      for (; n >= 8; p += 8, n -= 8) add_word(internal::load_le64(p));
    } else {
      const unsigned low = 8 * filled_, high = 64 - low;
      for (; n >= 8; p += 8, n -= 8) {
        const uint64_t w = internal::load_le64(p);
        add_word(word_ | w << low);
        word_ = w >> high;
      }
    }
    if (n == 0) return;
    uint64_t tail = 0;
    if (all >= 8) {
      // The last 8 bytes of the piece, of which the first 8 - n were taken above.
      tail = internal::load_le64(p + n - 8) >> (8 * (8 - n));
    } else {
      for (size_t i = 0; i < n; ++i) tail |= uint64_t(p[i]) << (8 * i);
    }
    count_ -= n;  // add_bits counts them
    add_bits(tail, unsigned(n));
  }

  [[gnu::always_inline]] uint64_t finish() {
    using namespace internal;
    if (filled_ != 0) add_word(word_);
    const uint64_t id = fold_product(id_ ^ kDigestKeys[0], kDigestKeys[1]);
    return fold_product(sum_ ^ id ^ kDigestKeys[2], count_ ^ kDigestKeys[3]);
  }

 private:
  // The key of word k is kDigestKeys[1] + k * kKeyStep.
  static constexpr uint64_t kKeyStep = 0x9E3779B97F4A7C15ull;

  [[gnu::always_inline]] void add_word(uint64_t w) {
    sum_ += internal::fold_product(w ^ key_, internal::kDigestKeys[0]);
    key_ += kKeyStep;
  }

  uint64_t id_;
  uint64_t sum_ = 0;    // of the words' products
  uint64_t count_ = 0;  // bytes fed
  uint64_t key_ = internal::kDigestKeys[1];
  uint64_t word_ = 0;  // the bytes of the word being filled
  unsigned filled_ = 0;
};

// The digest of a row: its id and the `length` bytes of its wire form.
inline uint64_t row_digest(uint64_t id, const uint8_t* bytes, size_t length) {
  RowDigest digest(id);
  digest.add_bytes(bytes, length);
  return digest.finish();
}

// A row type that can feed its wire form to a digest itself, without a sink.
template <class Row>
concept DigestsWire = requires(const Row& row, RowDigest& digest) {
  row.add_wire(digest);
};

// The digest of a row from its value.
template <class Row>
uint64_t row_digest(uint64_t id, const Row& row) {
  if constexpr (DigestsWire<Row>) {
    RowDigest digest(id);
    row.add_wire(digest);
    return digest.finish();
  } else {
    // Most rows fit the array; a longer one is written again into a buffer that grows.
    uint8_t local[512];
    {
      VType::ExternalMemoryBuffer fixed(sizeof local, local, 0, false);
      VType::MemorySink sink(&fixed, false);
      if (row.write(sink)) return row_digest(id, local, fixed.length());
    }
    VType::DynamicMemoryBuffer grown(4096);
    VType::MemorySink sink(&grown, false);
    row.write(sink);
    return row_digest(id, grown.data(), grown.length());
  }
}

// Starts fetching what row_digest(id, row) will read beyond the row itself, for a row
// type that says what (`void prefetch_wire() const`); a hint that changes nothing.
template <class Row>
void prefetch_wire(const Row& row) {
  if constexpr (requires { row.prefetch_wire(); }) row.prefetch_wire();
}

// What a table with this index and this sum of row digests adds to its database's
// checksum: nothing when the sum is 0 (a table without rows).
inline uint64_t table_checksum_part(uint32_t table_index, uint64_t row_sum) {
  if (row_sum == 0) return 0;
  using namespace internal;
  return fold_product(row_sum ^ kDigestKeys[2], (uint64_t{table_index} + 1) ^ kDigestKeys[3]);
}

}  // namespace VTES
