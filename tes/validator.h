// Validator<Row>: asked before a change is applied to one table.
//
// A table asks its validators in registration order (unless the change is applied
// without checking); the first false answer refuses the change and is remembered as the
// table's refused_by(). Every question answers true in the base.
//
// Thread safety: as Listener (listener.h).
#pragma once

#include <cstdint>

namespace VTES {

template <class Row>
class Validator {
 public:
  Validator() = default;
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;
  virtual ~Validator() = default;

  virtual bool allow_insert(uint64_t id, const Row& row) { return true; }
  virtual bool allow_erase(uint64_t id, const Row& row) { return true; }
  virtual bool allow_update(uint64_t id, const Row& new_row, const Row& old_row) { return true; }
  // For a row already stored (BaseTable::validate_all).
  virtual bool allow_existing(uint64_t id, const Row& row) { return true; }
};

}  // namespace VTES
