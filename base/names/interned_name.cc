#include "vornhalt/base/names/interned_name.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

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

// A hash set: names are only ever compared by identity, so the set's own order does
// not matter, and hashing keeps the lookup of a received name to one probe.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
using NameSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

NameSet& names() {
  static auto* set = new NameSet;
  return *set;
}

const std::string* lookup(std::string_view text) {
  VThread::ScopedLock hold(LookupMutex());
  auto& set = names();
  auto it = set.find(text);
  if (it == set.end()) it = set.emplace(text).first;
  return &*it;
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
