#include "vornhalt/base/names/interned_name.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "vornhalt/thread/mutex.h"
#include "vornhalt/type/sink.h"
#include "vornhalt/type/source.h"

namespace VBase {
namespace {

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
// open-addressing table of their hashes (linear probing, at most 3/4 full). The copies
// lie side by side in large blocks, each its length in two bytes and then its text and
// a zero, so the table and the texts that a lookup compares stay few and close together.
// Names are only ever compared by identity, so the table's own order does not matter.
//
// A name that is interned already is found without the lock: slots are only ever filled
// (hash first, then the text, released), a table that grows is replaced by a full copy
// and kept, and a reader that finds no copy takes the lock and looks again. Lookups of
// known names, the great majority, then neither wait for one another nor fence the
// memory accesses around them.
class NameSet {
 public:
  // The copy of text if it is interned, or null (possibly wrongly, when another thread
  // is adding it); safe without the lock.
  const char* find(std::string_view text, uint64_t h) const {
    const Table* t = table_.load(std::memory_order_acquire);
    if (t == nullptr) return nullptr;
    for (size_t s = size_t(h) & t->mask;; s = (s + 1) & t->mask) {
      const char* e = t->slots[s].text.load(std::memory_order_acquire);
      if (e == nullptr) return nullptr;
      if (t->slots[s].hash.load(std::memory_order_relaxed) == h && same(e, text)) return e;
    }
  }

  // The copy of text, made if there is none. REQUIRES: the lookup lock is held.
  const char* find_or_add(std::string_view text, uint64_t h) {
    if (const char* e = find(text, h)) return e;
    Table* t = table_.load(std::memory_order_relaxed);
    if (t == nullptr || (size_ + 1) * 4 > (t->mask + 1) * 3) t = grow(t);
    size_t s = size_t(h) & t->mask;
    while (t->slots[s].text.load(std::memory_order_relaxed) != nullptr) s = (s + 1) & t->mask;
    const char* e = copy(text);
    t->slots[s].hash.store(h, std::memory_order_relaxed);
    t->slots[s].text.store(e, std::memory_order_release);
    ++size_;
    return e;
  }

 private:
  struct Slot {
    std::atomic<uint64_t> hash{0};
    std::atomic<const char*> text{nullptr};
  };
  struct Table {
    explicit Table(size_t n) : slots(new Slot[n]), mask(n - 1) {}
    std::unique_ptr<Slot[]> slots;
    size_t mask;
  };

  static bool same(const char* entry, std::string_view text) {
    uint16_t n;
    std::memcpy(&n, entry - sizeof n, sizeof n);
    return n == text.size() && (n == 0 || std::memcmp(entry, text.data(), n) == 0);
  }

  // A new copy: its length, its text and a zero, starting on an 8-byte boundary.
  const char* copy(std::string_view text) {
    const size_t need = (sizeof(uint16_t) + text.size() + 1 + 7) & ~size_t{7};
    if (block_left_ < need) {
      block_ = new char[kBlock];  // never freed: names live as long as the process
      block_left_ = kBlock;
    }
    char* at = block_;
    block_ += need;
    block_left_ -= need;
    const uint16_t n = static_cast<uint16_t>(text.size());
    std::memcpy(at, &n, sizeof n);
    char* out = at + sizeof n;
    if (n != 0) std::memcpy(out, text.data(), n);
    out[n] = 0;
    return out;
  }

  // Publishes a table twice the size of old (which readers may still be using, so it
  // is kept) holding the same copies.
  Table* grow(Table* old) {
    auto bigger = std::make_unique<Table>(old == nullptr ? 1024 : (old->mask + 1) * 2);
    if (old != nullptr) {
      for (size_t i = 0; i <= old->mask; ++i) {
        const char* e = old->slots[i].text.load(std::memory_order_relaxed);
        if (e == nullptr) continue;
        const uint64_t h = old->slots[i].hash.load(std::memory_order_relaxed);
        size_t s = size_t(h) & bigger->mask;
        while (bigger->slots[s].text.load(std::memory_order_relaxed) != nullptr)
          s = (s + 1) & bigger->mask;
        bigger->slots[s].hash.store(h, std::memory_order_relaxed);
        bigger->slots[s].text.store(e, std::memory_order_relaxed);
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
  char* block_ = nullptr;
  size_t block_left_ = 0;
};

NameSet& names() {
  static auto* set = new NameSet;
  return *set;
}

const char* lookup(std::string_view text) {
  const uint64_t h = text_hash(text);
  NameSet& set = names();
  if (const char* e = set.find(text, h)) return e;
  VThread::ScopedLock hold(LookupMutex());
  return set.find_or_add(text, h);
}

}  // namespace

InternedName::InternedName() {
  static const InternedName object = intern("VBase::Object");
  entry_ = object.entry_;
}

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
    entry_ = lookup(std::string_view());
    return true;
  }
  char buffer[kMaxNameLength];
  if (!source.get_bytes(length, buffer)) return false;
  *this = intern(buffer, length);
  return true;
}

}  // namespace VBase
