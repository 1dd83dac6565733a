#include "vornhalt/base/names/interned_name.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "vornhalt/thread/mutex.h"
#include "vornhalt/type/sink.h"
#include "vornhalt/type/source.h"

namespace VBase {
namespace {
// The default name's text, which the name set knows as handle 0.
constexpr std::string_view kObjectText = "VBase::Object";
}  // namespace

namespace internal {
namespace {

constexpr ObjectBlock make_object_block() {
  static_assert(sizeof(uint16_t) + kObjectText.size() + 1 <= sizeof(ObjectBlock::bytes));
  ObjectBlock b{};
  // The length in the machine's byte order, as copy() writes it, then the text and a zero.
  const auto n = static_cast<uint16_t>(kObjectText.size());
  const bool little = std::endian::native == std::endian::little;
  b.bytes[0] = static_cast<char>(little ? n & 0xFF : n >> 8);
  b.bytes[1] = static_cast<char>(little ? n >> 8 : n & 0xFF);
  for (size_t i = 0; i < kObjectText.size(); ++i) b.bytes[sizeof n + i] = kObjectText[i];
  return b;
}

}  // namespace

constinit const ObjectBlock object_block = make_object_block();
constinit std::atomic<std::uintptr_t> name_blocks[kNameBlocks] = {};

}  // namespace internal

namespace {

using internal::kNameBlocks;
using internal::name_blocks;
using internal::name_entry;

// Both live for the whole process and are never destroyed, so names stay valid in
// code that runs during exit.
VThread::Mutex& LookupMutex() {
  static VThread::Mutex* m = new VThread::Mutex;
  return *m;
}

// Hashes a name's text a word at a time.
uint64_t text_hash(std::string_view s) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = s.size() * kMul;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  if (i < s.size()) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = (h ^ w) * kMul;
  }
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

// The interned copies, kept once each and never freed, found through an
// open-addressing table of their hashes and handles (linear probing, at most 3/4 full).
// The copies lie side by side in blocks of 64 KB, so the table and the texts that a
// lookup compares stay few and close together. Names are only ever compared by handle,
// so the table's own order does not matter.
//
// A name that is interned already is found without the lock: slots are only ever filled
// (hash first, then the handle, released), a table that grows is replaced by a full copy
// and kept, and a reader that finds no copy takes the lock and looks again. Lookups of
// known names, the great majority, then neither wait for one another nor fence the
// memory accesses around them.
class NameSet {
 public:
  // Not a handle: every copy starts on an 8-byte boundary of its block.
  static constexpr uint32_t kNoHandle = 1;

  // The default name is the copy in block 0, in place before any code runs.
  NameSet() {
    put(*grow(nullptr), text_hash(kObjectText), 0);
    size_ = 1;
  }

  // The handle of text's copy if it is interned, or kNoHandle (possibly wrongly, when
  // another thread is adding it); safe without the lock.
  uint32_t find(std::string_view text, uint64_t h) const {
    const Table* t = table_.load(std::memory_order_acquire);
    for (size_t s = size_t(h) & t->mask;; s = (s + 1) & t->mask) {
      const uint32_t e = t->slots[s].handle.load(std::memory_order_acquire);
      if (e == kNoHandle) return kNoHandle;
      if (t->slots[s].hash.load(std::memory_order_relaxed) == h && same(e, text)) return e;
    }
  }

  // The handle of text's copy, made if there is none. REQUIRES: the lookup lock is held.
  uint32_t find_or_add(std::string_view text, uint64_t h) {
    if (const uint32_t e = find(text, h); e != kNoHandle) return e;
    Table* t = table_.load(std::memory_order_relaxed);
    if ((size_ + 1) * 4 > (t->mask + 1) * 3) t = grow(t);
    const uint32_t e = copy(text);
    put(*t, h, e);
    ++size_;
    return e;
  }

 private:
  struct Slot {
    std::atomic<uint64_t> hash{0};
    std::atomic<uint32_t> handle{kNoHandle};
  };
  struct Table {
    explicit Table(size_t n) : slots(new Slot[n]), mask(n - 1) {}
    std::unique_ptr<Slot[]> slots;
    size_t mask;
  };

  // Fills a free slot of t, releasing the handle to readers that find it.
  static void put(Table& t, uint64_t h, uint32_t handle) {
    size_t s = size_t(h) & t.mask;
    while (t.slots[s].handle.load(std::memory_order_relaxed) != kNoHandle) s = (s + 1) & t.mask;
    t.slots[s].hash.store(h, std::memory_order_relaxed);
    t.slots[s].handle.store(handle, std::memory_order_release);
  }

  static bool same(uint32_t handle, std::string_view text) {
    const char* entry = name_entry(handle);
    uint16_t n;
    std::memcpy(&n, entry, sizeof n);
    return n == text.size() && (n == 0 || std::memcmp(entry + sizeof n, text.data(), n) == 0);
  }

  // A new copy: its length, its text and a zero, starting on an 8-byte boundary. A new
  // block goes into the table of blocks before any handle into it is handed out.
  uint32_t copy(std::string_view text) {
    const size_t need = (sizeof(uint16_t) + text.size() + 1 + 7) & ~size_t{7};
    if (block_left_ < need) {
      if (next_block_ == kNameBlocks) {
        std::fputs("fatal: no room for more interned names (4 GB of names)\n", stderr);
        std::abort();
      }
      block_ = new char[kBlock];  // never freed: names live as long as the process
      blocks_.push_back(block_);  // the table of blocks holds distances, not pointers
      block_left_ = kBlock;
      block_index_ = next_block_++;
      name_blocks[block_index_].store(
          reinterpret_cast<std::uintptr_t>(block_) -
              reinterpret_cast<std::uintptr_t>(internal::object_block.bytes),
          std::memory_order_relaxed);
    }
    const size_t offset = kBlock - block_left_;
    char* at = block_ + offset;
    block_left_ -= need;
    const uint16_t n = static_cast<uint16_t>(text.size());
    std::memcpy(at, &n, sizeof n);
    char* out = at + sizeof n;
    if (n != 0) std::memcpy(out, text.data(), n);
    out[n] = 0;
    return static_cast<uint32_t>(block_index_ << 16 | offset);
  }

  // Publishes a table twice the size of old (which readers may still be using, so it
  // is kept) holding the same copies.
  Table* grow(Table* old) {
    auto bigger = std::make_unique<Table>(old == nullptr ? 1024 : (old->mask + 1) * 2);
    if (old != nullptr) {
      for (size_t i = 0; i <= old->mask; ++i) {
        const uint32_t e = old->slots[i].handle.load(std::memory_order_relaxed);
        if (e != kNoHandle) put(*bigger, old->slots[i].hash.load(std::memory_order_relaxed), e);
      }
    }
    Table* t = bigger.get();
    tables_.push_back(std::move(bigger));
    table_.store(t, std::memory_order_release);
    return t;
  }

  static constexpr size_t kBlock = 64 * 1024;

  std::atomic<Table*> table_{nullptr};
  std::vector<std::unique_ptr<Table>> tables_;  // every table made, the current one last
  size_t size_ = 0;
  char* block_ = nullptr;  // the block being filled, block_index_ in the table of blocks
  size_t block_left_ = 0;
  size_t block_index_ = 0;
  std::vector<const char*> blocks_;  // every block made
  size_t next_block_ = 1;            // block 0 is the default name's
};

NameSet& names() {
  static auto* set = new NameSet;
  return *set;
}

uint32_t lookup(std::string_view text) {
  const uint64_t h = text_hash(text);
  NameSet& set = names();
  if (const uint32_t e = set.find(text, h); e != NameSet::kNoHandle) return e;
  VThread::ScopedLock hold(LookupMutex());
  return set.find_or_add(text, h);
}

}  // namespace

InternedName intern(const char* text, uint16_t length) {
  if (length == 0) {
    size_t n = 0;
    while (n < kMaxNameLength - 1 && text[n] != 0) ++n;
    return InternedName(lookup(std::string_view(text, n)));
  }
  length = std::min(length, kMaxNameLength);
  // The last byte is the terminator whatever it holds.
  return InternedName(lookup(std::string_view(text, length - 1u)));
}

InternedName intern(std::string_view text) {
  size_t n = std::min<size_t>(text.size(), kMaxNameLength - 1);
  n = std::min(n, text.find('\0'));
  return InternedName(lookup(text.substr(0, n)));
}

bool InternedName::write(VType::Sink& sink) const {
  return sink.put_uint16(length()) && sink.put_bytes(length(), text());
}

bool InternedName::read(VType::Source& source) {
  uint16_t length = 0;
  if (!source.get_uint16(length)) return false;
  if (length > kMaxNameLength) {
    source.set_error(VType::Source::kReadProtocolError);
    return false;
  }
  if (length == 0) {
    // No correct writer sends this; read it as the empty name rather than trusting
    // bytes that were never received.
    handle_ = lookup(std::string_view());
    return true;
  }
  char buffer[kMaxNameLength];
  if (!source.get_bytes(length, buffer)) return false;
  *this = intern(buffer, length);
  return true;
}

}  // namespace VBase
