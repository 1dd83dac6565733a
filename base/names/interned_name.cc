#include "vornhalt/base/names/interned_name.h"

#include <algorithm>
#include <cstring>
#include <string>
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

// The interned copies, each allocated once and never freed, found through an
// open-addressing table of their hashes (linear probing, at most half full). Names are
// only ever compared by identity, so the table's own order does not matter; a lookup
// is one hash and a short scan of adjacent slots, which compares texts only where the
// hashes agree.
class NameSet {
 public:
  const std::string* find_or_add(std::string_view text) {
    const uint64_t h = text_hash(text);
    if (slots_.empty() || (size_ + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    size_t s = size_t(h) & mask;
    for (; slots_[s].entry != nullptr; s = (s + 1) & mask) {
      if (slots_[s].hash == h && *slots_[s].entry == text) return slots_[s].entry;
    }
    slots_[s] = Slot{h, new std::string(text)};
    ++size_;
    return slots_[s].entry;
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    const std::string* entry = nullptr;
  };

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot());
    const size_t mask = slots_.size() - 1;
    for (const Slot& e : old) {
      if (e.entry == nullptr) continue;
      size_t s = size_t(e.hash) & mask;
      while (slots_[s].entry != nullptr) s = (s + 1) & mask;
      slots_[s] = e;
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

NameSet& names() {
  static auto* set = new NameSet;
  return *set;
}

const std::string* lookup(std::string_view text) {
  VThread::ScopedLock hold(LookupMutex());
  return names().find_or_add(text);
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
