// Listener<Row>: told about every change applied to one table.
//
// A table calls its listeners, in registration order, after each change it applied with
// notification, and asks them to reload after a dump was read. Indexes are listeners.
// Every callback does nothing in the base.
//
// Thread safety: callbacks run on the thread that applies the change, with the
// database's write lock held; they must not take that lock again for writing.
#pragma once

#include <cstdint>

namespace VTES {

template <class Row>
class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  virtual ~Listener() = default;

  virtual void on_insert(uint64_t id, const Row& row) {}
  virtual void on_erase(uint64_t id, const Row& row) {}
  virtual void on_update(uint64_t id, const Row& new_row, const Row& old_row) {}
  // The table's rows were replaced wholesale (a dump was read).
  virtual void on_reload() {}
  // A hint, given before a change is applied, so that the listener may start fetching
  // the memory that its callback will touch: a row like this one is about to be stored
  // (inserted, or the new row of an update; position is then kNoPosition), or to go from
  // the position given in the table's store, which may be a guess (erased, or replaced).
  virtual void prefetch(const Row& row, uint32_t position) const {}
};

}  // namespace VTES
