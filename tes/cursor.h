// Cursor<Row>: walks rows of one table in some order and returns them by value.
//
// Cursors are only valid while their table does not change: any stored insert, erase,
// update or dump read makes them invalid, and using an invalid cursor is a fatal error
// ("Attempt to get value of invalidated cursor" on the "fatal" channel). Make and use a
// cursor under the database's read guard (or the writer's write lock) and destroy it
// before the guard is released. The caller owns a cursor.
//
// Thread safety: a cursor belongs to the thread that made it.
#pragma once

#include <cstdint>

#include "vornhalt/tes/row_store.h"

namespace VTES {

template <class Row>
class UpdateCursor;

template <class Row>
class Cursor {
 public:
  Cursor() = default;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  virtual ~Cursor() = default;

  // True when no row is left.
  virtual bool at_end() = 0;
  // A copy of the current row; the default row at the end.
  virtual Row get() = 0;
  // The current row's id (0 at the end).
  virtual uint64_t id() = 0;
  // Moves to the next row.
  virtual void next() = 0;
  virtual UpdateCursor<Row>* update_cursor() = 0;
  // The store whose version the cursor checks.
  virtual const RowStore<Row>* store() const = 0;
};

template <class Row>
class UpdateCursor : public Cursor<Row> {};

}  // namespace VTES
