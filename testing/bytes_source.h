// The reference byte source of tests and fuzz targets: the generic binary source over its
// own copy of some bytes, so every typed read arrives as a get_bytes call; a short read
// records ReadError and consumes nothing.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vornhalt/type/binary_source.h"

namespace VType::testing {

class BytesSource : public BinarySource {
 public:
  explicit BytesSource(std::string bytes) : bytes_(std::move(bytes)) {}
  explicit BytesSource(const std::vector<uint8_t>& bytes) : bytes_(bytes.begin(), bytes.end()) {}

  uint32_t available() override { return static_cast<uint32_t>(bytes_.size() - pos_); }
  bool at_end() override { return pos_ >= bytes_.size(); }
  bool get_bytes(uint32_t length, void* dest) override {
    if (!ok()) return false;
    if (bytes_.size() - pos_ < length) {
      set_error(kReadError);
      return false;
    }
    if (length > 0) std::memcpy(dest, bytes_.data() + pos_, length);
    pos_ += length;
    return true;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

}  // namespace VType::testing
