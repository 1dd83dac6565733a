// Interned class names.
//
// An InternedName is a class name as the database tables store it: a handle on the one
// copy of its text that the process keeps. Interning keeps each distinct text once, for
// the life of the process, in a table guarded by its own lock; copies are never freed,
// so a name may be copied and read from any thread without locking. Two names are equal
// exactly when they are the same interned copy, and they order by that identity (a fixed
// total order for the life of the process, not an alphabetical one).
//
// The length of a name counts a terminating zero byte, so the empty name has length 1
// and the longest name (255 characters) length 256. The interned copy keeps its length
// just before the text, so a name is one pointer wide.
//
// Wire form: the length as a 16-bit integer, then that many bytes, the last of which is
// the terminating zero.
//
// Thread safety: intern() and every operation of InternedName may be called from any
// thread.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace VType {
class Sink;
class Source;
}  // namespace VType

namespace VBase {

// The longest valid length of a name, terminating zero included.
inline constexpr uint16_t kMaxNameLength = 256;

class InternedName {
 public:
  // The default name, "VBase::Object".
  InternedName();

  // Bytes of the name including the terminating zero (1 to 256).
  uint16_t length() const { return static_cast<uint16_t>(size() + 1); }
  // The text, zero-terminated. It may hold zero bytes of its own when it was read from
  // data that contained them.
  const char* text() const { return entry_; }
  // The text without its terminating zero.
  std::string_view view() const { return std::string_view(entry_, size()); }

  friend bool operator==(InternedName a, InternedName b) { return a.entry_ == b.entry_; }
  friend std::strong_ordering operator<=>(InternedName a, InternedName b) {
    return std::compare_three_way()(a.entry_, b.entry_);
  }

  // Writes the wire form. Returns false when the sink has an error.
  bool write(VType::Sink& sink) const;

  // Reads a name in wire form into *this. A length above 256 records a protocol error on
  // the source; a length of 0 (which no correct writer produces) reads as the empty name
  // and consumes nothing more. On failure *this is unchanged.
  bool read(VType::Source& source);

  // For hashing: a value that is equal exactly when the names are.
  std::uintptr_t identity() const { return reinterpret_cast<std::uintptr_t>(entry_); }

 private:
  friend InternedName intern(const char* text, uint16_t length);
  friend InternedName intern(std::string_view text);
  explicit InternedName(const char* entry) : entry_(entry) {}

  // The characters of the text, kept in the two bytes before it.
  size_t size() const {
    uint16_t n;
    std::memcpy(&n, entry_ - sizeof n, sizeof n);
    return n;
  }

  const char* entry_;  // the interned text, zero-terminated
};

// Interns a name. With length 0 the text is taken up to its first zero byte, at most 255
// characters, and the length is that count plus 1. Otherwise length bytes are taken and
// the last of them is treated as the terminating zero (lengths above 256 are cut to 256).
InternedName intern(const char* text, uint16_t length = 0);

// Interns the text of a string, cut to its first 255 characters and at its first zero
// byte.
InternedName intern(std::string_view text);

}  // namespace VBase

template <>
struct std::hash<VBase::InternedName> {
  std::size_t operator()(VBase::InternedName n) const noexcept {
    return std::hash<std::uintptr_t>()(n.identity());
  }
};
