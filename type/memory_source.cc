#include "type/memory_source.h"

namespace VType {

bool MemorySource::get_characters(std::string& value, uint32_t length) {
  // Checked before sizing the string, so a length taken from bad data never allocates
  // more than the buffer holds.
  if (available() < length) return short_read();
  value.assign(reinterpret_cast<const char*>(buffer_->data_ + position_), length);
  position_ += length;
  return true;
}

bool MemorySource::get_string(std::string& value) {
  uint32_t length;
  if (!get_fixed(length)) return false;
  return get_characters(value, length);
}

bool MemorySource::get_string(std::string& value, uint32_t max_length) {
  uint32_t length;
  if (!get_fixed(length)) return false;
  if (length > max_length) return short_read();
  return get_characters(value, length);
}

}  // namespace VType
