/*
 * Each read drains the lowest-indexed part first: get_bytes takes what the front map entry can
 * give, drops it once it ends and goes on to the next. add and fail reset the cached total_, reads
 * lower it, and available() sums the parts again when it is zero.
 */
#include "vornhalt/type/multi_source.h"

#include <algorithm>

namespace VType {

MultiSource::~MultiSource() {
  for (auto& [index, part] : parts_) {
    if (part.owned) delete part.source;
  }
}

void MultiSource::add(Source* part, uint32_t index, bool owned) {
  if (part == nullptr) return;
  auto [it, inserted] = parts_.try_emplace(index, Part{owned, part});
  if (!inserted) {
    // Adding the held pointer again must not delete it, since the entry goes on using it.
    if (it->second.source != part && it->second.owned) delete it->second.source;
    it->second = Part{owned, part};
  }
  total_ = 0;
}

void MultiSource::part_indexes(std::set<uint32_t>& out) const {
  out.clear();
  for (const auto& entry : parts_) out.insert(entry.first);
}

uint32_t MultiSource::available() {
  if (total_ != 0) return total_;
  // Summed in 64 bits so that large parts clamp to UINT32_MAX and do not wrap.
  uint64_t sum = 0;
  for (auto& entry : parts_) sum += entry.second.source->available();
  total_ = static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
  return total_;
}

bool MultiSource::fail() {
  set_error(kReadError);
  total_ = 0;
  return false;
}

bool MultiSource::get_bytes(uint32_t length, void* dest) {
  if (!ok()) return false;
  auto* out = static_cast<uint8_t*>(dest);
  while (length > 0) {
    if (parts_.empty()) return fail();
    auto first = parts_.begin();
    Source* part = first->second.source;
    // An empty part gives k = 0 and still reaches the at_end() check, which drops it.
    const uint32_t k = std::min(length, part->available());
    if (!part->get_bytes(k, out)) return fail();
    if (total_ != 0) total_ -= std::min(total_, k);
    if (part->at_end()) {
      if (first->second.owned) delete part;
      parts_.erase(first);
    } else if (k == 0) {
      // A part with nothing to give that is not at its end would be asked again for
      // ever; it cannot supply the bytes, so the read is short.
      return fail();
    }
    length -= k;
    out += k;
  }
  return true;
}

}  // namespace VType
