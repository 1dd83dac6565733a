/*
 * Copies a string's characters out of the buffer once available() shows that all of them are
 * there.
 */
#include "vornhalt/type/memory_source.h"

namespace VType {

bool MemorySource::get_characters(std::string& value, uint32_t length) {
  if (available() < length) return short_read();
  value.assign(reinterpret_cast<const char*>(buffer_->data_ + position_), length);
  position_ += length;
  return true;
}

}  // namespace VType
