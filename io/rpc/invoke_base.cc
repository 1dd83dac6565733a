#include "vornhalt/io/rpc/invoke_base.h"

#include <algorithm>

#include "vornhalt/config/parameters.h"
#include "vornhalt/type/memory_source.h"

namespace VIO {

InvokeBase::InvokeBase() : InvokeBase(VConfig::params::fragment_size.get()) {}

InvokeBase::InvokeBase(int32_t fragment_size) : max_part_size_(fragment_size - kHeaderAllowance) {}

InvokeBase::~InvokeBase() = default;

void InvokeBase::split_request(const VType::MemoryBuffer& request, bool local) {
  const int32_t budget = local ? kLocalDatagramSize : max_part_size_;
  // A configured fragment size too small to carry anything still makes progress.
  const uint32_t part_size = static_cast<uint32_t>(std::max(budget - kHeaderAllowance, 1));
  parts_.clear();
  const uint32_t length = request.length();
  const uint32_t n = std::max<uint32_t>(1, (length + part_size - 1) / part_size);
  parts_.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t offset = i * part_size;
    const uint32_t size = std::min(part_size, length - std::min(length, offset));
    uint8_t* data = size == 0 ? nullptr : request.data() + offset;
    parts_.push_back(std::make_unique<VType::ExternalMemoryBuffer>(size, data, size, false));
  }
}

void InvokeBase::store_response_part(uint32_t index, std::unique_ptr<VType::Source> part) {
  if (!part) return;
  if (response_.size() >= kUncompactedParts) {
    const uint32_t size = part->available();
    auto copy = std::make_unique<VType::InternalMemoryBuffer>(size);
    if (size > 0 && part->get_bytes(size, copy->data())) copy->set_length(size);
    part = std::make_unique<VType::MemorySource>(std::move(copy));
  }
  response_[index] = std::move(part);
}

void InvokeBase::drop_response_parts_from(uint32_t count) {
  response_.erase(response_.lower_bound(count), response_.end());
}

void InvokeBase::missing_response_parts(uint32_t count, PartSet& out) const {
  out = PartSet::first_n(count);
  for (auto it = response_.begin(); it != response_.end() && it->first < count; ++it) {
    out.erase(it->first);
  }
}

uint64_t InvokeBase::response_bytes() const {
  uint64_t n = 0;
  for (const auto& [index, part] : response_) n += part->available();
  return n;
}

std::unique_ptr<VType::MultiSource> InvokeBase::take_response() {
  if (response_.empty()) return nullptr;
  auto out = std::make_unique<VType::MultiSource>();
  // An empty part has nothing to give; left in, it would keep the response from
  // reporting its end until someone read past it.
  for (auto& [index, part] : response_) {
    if (part->available() > 0) out->add(std::move(part), index);
  }
  response_.clear();
  return out;
}

}  // namespace VIO
