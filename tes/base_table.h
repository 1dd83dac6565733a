// BaseTable: what the database and the writer know of a table, whatever its row type.
//
// A table registers with its database on construction and gets the next table index,
// which is never reused; destruction leaves a null slot. Table<Row> (table.h) is the
// only implementation. A table without a row store is an event table: it accepts
// changes and notifies its listeners but keeps nothing.
//
// Thread safety: construction and destruction take the database's write lock. Every
// other operation requires the database's lock: the write lock for anything that
// changes rows, at least a read guard for the rest.
#pragma once

#include <cstdint>
#include <memory>

#include "vornhalt/tes/change.h"
#include "vornhalt/type/sink.h"
#include "vornhalt/type/source.h"

namespace VTES {

class Database;

class BaseTable {
 public:
  explicit BaseTable(Database& database);
  BaseTable(const BaseTable&) = delete;
  BaseTable& operator=(const BaseTable&) = delete;
  virtual ~BaseTable();

  Database& database() const { return database_; }
  uint32_t table_index() const { return table_index_; }

  // Asks every validator about every stored row; false at the first refusal.
  virtual bool validate_all() = 0;
  virtual bool is_event_table() const { return true; }
  virtual uint64_t row_count() const = 0;
  // Applies one change (insert, erase or update). check: ask the validators first.
  // notify: tell the listeners afterwards. False, with nothing changed, when the change
  // is refused, impossible (insert of a present id, erase or update of an absent one),
  // of an unknown kind or not of this table's row type. An applied erase or update of a
  // stored row sets the change's row (erase) or old row (update) to the row that was
  // stored, which is what the listeners are told and what the change's inverse then
  // puts back, even when the sender's record disagreed with the replica.
  virtual bool apply_change(BaseChange& change, bool notify, bool check) = 0;
  // A hint: starts fetching the store's slot for the change's row, for a caller that
  // will apply the change after other work. Changes nothing.
  virtual void prefetch_slot(const BaseChange& change) const {}
  // Passes a committed change to the table's commit observers.
  virtual void notify_commit(const BaseChange& change) = 0;
  // Asks every listener to reload (indexes rebuild themselves).
  virtual void notify_reload() = 0;
  // The table's dump: "[", the row count (32-bit), then id (64-bit) and row for each
  // stored row, "]". True when the sink has no error.
  virtual bool write_dump(VType::Sink& sink) const = 0;
  // Replaces the rows by a dump. A duplicate id keeps its first row. Listeners are not
  // called (the caller follows up with notify_reload). False on a source error; the
  // rows read until then stay.
  virtual bool read_dump(VType::Source& source) = 0;
  // Removes every row without notification.
  virtual void clear_rows() = 0;
  // Reads the rest of a received change whose header has been read. Null when the
  // source reports an error.
  virtual std::unique_ptr<BaseChange> read_change(const BaseChange& header,
                                                  VType::Source& source) const = 0;
  // The sum, modulo 2^64, of the digests (row_digest.h) of the rows stored: kept as
  // changes are applied, computed as a dump is read. 0 for an event table.
  virtual uint64_t content_checksum() const = 0;

 protected:
  // Empties the table's slot under the write lock (once; later calls do nothing). A
  // derived table calls it first thing in its destructor, so that no writer can reach
  // the table once its listeners, validators and observers start to go.
  void unregister();

 private:
  Database& database_;
  uint32_t table_index_;
};

}  // namespace VTES
