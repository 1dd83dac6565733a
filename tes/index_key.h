// Index keys: a bound word followed by the fields projected out of a row.
//
// The bound word holds a position p in bits 2 to 15 and a kind k in bits 0 and 1. The
// effective kind of the key at field position i is k when k is not 0 and i >= p, and 2
// (compare the value) otherwise. Kind 1 sorts below every value and kind 3 above
// every value. Keys stored in an index have the word n * 4 + 2 for n fields, so every
// position compares by value; bound keys used to start and end a cursor carry kind 1
// or 3 from some position on, with placeholder values in those fields.
//
// Key order: for i from 0 to n - 1, different effective kinds order by kind, otherwise
// the values of field i decide when they differ; then the effective kinds at position n
// decide; otherwise the keys are equal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

namespace VTES {

inline constexpr uint16_t kBelowEveryValue = 1;
inline constexpr uint16_t kCompareValue = 2;
inline constexpr uint16_t kAboveEveryValue = 3;

constexpr uint16_t bound_word(uint16_t position, uint16_t kind) {
  return static_cast<uint16_t>((position << 2) | (kind & 3));
}

constexpr uint16_t effective_kind(uint16_t word, uint16_t i) {
  uint16_t k = word & 3;
  uint16_t p = word >> 2;
  return (k != 0 && i >= p) ? k : kCompareValue;
}

// Fields is a std::tuple of the key's field types, each ordered by operator<.
template <class Fields>
struct IndexKey {
  static constexpr uint16_t kFieldCount = std::tuple_size_v<Fields>;
  static constexpr uint16_t kStoredWord = bound_word(kFieldCount, kCompareValue);

  uint16_t word = kStoredWord;
  Fields fields{};

  // Below every entry that starts with the first `position` fields (all entries for 0).
  static IndexKey low(const Fields& prefix, uint16_t position) {
    return {bound_word(position, kBelowEveryValue), prefix};
  }
  static IndexKey high(const Fields& prefix, uint16_t position) {
    return {bound_word(position, kAboveEveryValue), prefix};
  }
};

namespace internal {

template <class Fields, std::size_t... I>
int compare_keys(uint16_t wa, const Fields& a, uint16_t wb, const Fields& b,
                 std::index_sequence<I...>) {
  int result = 0;
  // Left to right, stopping at the first position that decides.
  (void)((([&] {
            uint16_t ka = effective_kind(wa, I);
            uint16_t kb = effective_kind(wb, I);
            if (ka != kb) {
              result = ka < kb ? -1 : 1;
            } else if (std::get<I>(a) < std::get<I>(b)) {
              result = -1;
            } else if (std::get<I>(b) < std::get<I>(a)) {
              result = 1;
            }
            return result != 0;
          }()) ||
          ...));
  if (result != 0) return result;
  constexpr uint16_t n = sizeof...(I);
  uint16_t ka = effective_kind(wa, n);
  uint16_t kb = effective_kind(wb, n);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

}  // namespace internal

// Three-way comparison of two keys in index order.
template <class Fields>
int compare(const IndexKey<Fields>& a, const IndexKey<Fields>& b) {
  return internal::compare_keys(a.word, a.fields, b.word, b.fields,
                                std::make_index_sequence<std::tuple_size_v<Fields>>());
}

}  // namespace VTES
