/*
 * Writes and reads the header shared by all changes; the closing marker is left to the derived
 * class, which appends its rows first.
 */
#include "vornhalt/tes/change.h"

namespace VTES {

BaseChange::~BaseChange() = default;

std::unique_ptr<BaseChange> BaseChange::inverse() const { return nullptr; }

bool BaseChange::write_header(VType::Sink& sink) const {
  sink.put_begin();
  return sink.ok() && sink.put_uint32(table_index_) &&
         sink.put_uint8(static_cast<uint8_t>(kind_)) && sink.put_uint64(id_);
}

bool BaseChange::write(VType::Sink& sink) const { return write_header(sink); }

bool BaseChange::read(VType::Source& source) {
  uint32_t table_index = 0;
  uint8_t kind = 0;
  uint64_t id = 0;
  if (!source.expect_begin() || !source.get_uint32(table_index) || !source.get_uint8(kind) ||
      !source.get_uint64(id))
    return false;
  // Set only after every field has arrived, so a failed read leaves the old header intact.
  set_header(table_index, kind, id);
  return true;
}

}  // namespace VTES
