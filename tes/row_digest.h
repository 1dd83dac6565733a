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
// A replica computes it from its rows: row_digest(id, row), which gathers the row's wire
// form without a sink when the row type offers
//   static constexpr size_t kMaxWireSize;      // bytes, at most
//   size_t write_wire(uint8_t* out) const;     // writes the wire form, returns its length
// and otherwise writes the row through a memory sink.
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
inline uint64_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

}  // namespace internal

// The digest of a row: its id and the `length` bytes of its wire form.
inline uint64_t row_digest(uint64_t id, const uint8_t* bytes, size_t length) {
  using namespace internal;
  const uint8_t* p = bytes;
  size_t n = length;
  uint64_t h = fold_product(id ^ kDigestKeys[0], uint64_t(length) ^ kDigestKeys[1]);
  while (n > 16) {
    h = fold_product(load_le64(p) ^ kDigestKeys[1], load_le64(p + 8) ^ h);
    p += 16;
    n -= 16;
  }
  // The last 1 to 16 bytes, read as two words (overlapping when there are fewer than
  // 16; the length, mixed in above, tells such tails apart).
  uint64_t a = 0, b = 0;
  if (n >= 4) {
    const size_t step = (n >> 3) << 2;
    a = (load_le32(p) << 32) | load_le32(p + step);
    b = (load_le32(p + n - 4) << 32) | load_le32(p + n - 4 - step);
  } else if (n > 0) {
    a = (uint64_t(p[0]) << 16) | (uint64_t(p[n >> 1]) << 8) | p[n - 1];
  }
  h = fold_product(a ^ kDigestKeys[1], b ^ h);
  return fold_product(h ^ kDigestKeys[2], kDigestKeys[3]);
}

// A row type that can give its wire form straight into a byte array.
template <class Row>
concept WritesWire = requires(const Row& row, uint8_t* out) {
  { Row::kMaxWireSize } -> std::convertible_to<size_t>;
  { row.write_wire(out) } -> std::same_as<size_t>;
};

// The digest of a row from its value.
template <class Row>
uint64_t row_digest(uint64_t id, const Row& row) {
  if constexpr (WritesWire<Row>) {
    uint8_t bytes[Row::kMaxWireSize];
    return row_digest(id, bytes, row.write_wire(bytes));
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

// What a table with this index and this sum of row digests adds to its database's
// checksum: nothing when the sum is 0 (a table without rows).
inline uint64_t table_checksum_part(uint32_t table_index, uint64_t row_sum) {
  if (row_sum == 0) return 0;
  using namespace internal;
  return fold_product(row_sum ^ kDigestKeys[2], (uint64_t{table_index} + 1) ^ kDigestKeys[3]);
}

}  // namespace VTES
