// Interned class names.
//
// An InternedName is a class name as the database tables store it: a handle on the one
// copy of its text that the process keeps. Interning keeps each distinct text once, for
// the life of the process, in a table guarded by its own lock; copies are never freed,
// so a name may be copied and read from any thread without locking. Two names are equal
// exactly when they are the same interned copy, and they order by that identity (the
// order in which the copies were made: a fixed total order for the life of the process,
// not an alphabetical one).
//
// The length of a name counts a terminating zero byte, so the empty name has length 1
// and the longest name (255 characters) length 256.
//
// A name is a 32-bit handle, so that rows and index entries that hold names stay small.
// The interned copies lie in blocks of 64 KB, each copy its length in two bytes, then
// its text and a zero, starting on an 8-byte boundary. The handle's upper 16 bits are
// the index of the copy's block in a process-wide table of blocks and its lower 16 bits
// the copy's offset in that block, so the text and the length are found with two loads
// and no lock. Block 0 holds only the default name and is in place before any code
// runs, so the default name is handle 0 and needs no interning.
//
// Wire form: the length as a 16-bit integer, then that many bytes, the last of which is
// the terminating zero.
//
// Thread safety: intern() and every operation of InternedName may be called from any
// thread.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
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

namespace internal {

// Block 0: the copy of the default name alone, in place before any code runs.
struct ObjectBlock {
  alignas(8) char bytes[16];
};
extern const ObjectBlock object_block;

// The blocks of interned copies by index, each as its distance in bytes from block 0, so
// that the table starts all zero (block 0's entry is right, and the table takes no room
// in the program file). Every other entry is set once, before any handle into its block
// is handed out, and never changes afterwards.
inline constexpr size_t kNameBlocks = size_t{1} << 16;
extern std::atomic<std::uintptr_t> name_blocks[kNameBlocks];

// The interned copy that a handle names: its length in two bytes, then its text. A
// handle reaches a thread only after its block was set (through the name set's release
// and acquire, or the caller's own synchronisation), so a relaxed load suffices.
inline const char* name_entry(uint32_t handle) {
  const std::uintptr_t block = reinterpret_cast<std::uintptr_t>(object_block.bytes) +
                               name_blocks[handle >> 16].load(std::memory_order_relaxed);
  return reinterpret_cast<const char*>(block) + (handle & 0xFFFF);
}

}  // namespace internal

class InternedName {
 public:
  // The default name, "VBase::Object".
  constexpr InternedName() = default;

  // Bytes of the name including the terminating zero (1 to 256).
  uint16_t length() const { return static_cast<uint16_t>(size() + 1); }
  // The text, zero-terminated. It may hold zero bytes of its own when it was read from
  // data that contained them.
  const char* text() const { return internal::name_entry(handle_) + sizeof(uint16_t); }
  // The text without its terminating zero.
  std::string_view view() const { return std::string_view(text(), size()); }

  friend bool operator==(InternedName a, InternedName b) { return a.handle_ == b.handle_; }
  friend std::strong_ordering operator<=>(InternedName a, InternedName b) {
    return a.handle_ <=> b.handle_;
  }

  // Writes the wire form. Returns false when the sink has an error.
  bool write(VType::Sink& sink) const;

  // Reads a name in wire form into *this. A length above 256 records a protocol error on
  // the source; a length of 0 (which no correct writer produces) reads as the empty name
  // and consumes nothing more. On failure *this is unchanged.
  bool read(VType::Source& source);

  // For hashing: a value that is equal exactly when the names are.
  uint32_t identity() const { return handle_; }

 private:
  friend InternedName intern(const char* text, uint16_t length);
  friend InternedName intern(std::string_view text);
  explicit InternedName(uint32_t handle) : handle_(handle) {}

  // The characters of the text, kept in the two bytes before it.
  size_t size() const {
    uint16_t n;
    std::memcpy(&n, internal::name_entry(handle_), sizeof n);
    return n;
  }

  uint32_t handle_ = 0;  // block index << 16 | offset of the copy in the block
};

static_assert(sizeof(InternedName) == 4);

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
    return std::hash<uint32_t>()(n.identity());
  }
};
