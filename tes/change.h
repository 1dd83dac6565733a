// Change records: one insert, erase or update of one row of one table.
//
// BaseChange holds the header (table index, kind, row id) and knows its wire form;
// Change<Row> adds the rows. On the wire a change is
//   "["  table index (32-bit)  kind (8-bit)  row id (64-bit)  row  [old row]  "]"
// where the old row is present only for an update. A received change is read in two
// steps: the header through BaseChange::read, then the rest through the table that the
// header names (BaseTable::read_change), because only the table knows its row type.
//
// A Row type is default-constructible and copyable (its default is the table's default
// row) and provides `bool write(VType::Sink&) const` and `bool read(VType::Source&)`.
//
// Thread safety: none; a change belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "vornhalt/type/sink.h"
#include "vornhalt/type/source.h"

namespace VTES {

enum ChangeKind : uint32_t {
  kInsertChange = 0,
  kEraseChange = 1,
  kUpdateChange = 2,
};

class BaseChange {
 public:
  BaseChange() = default;
  BaseChange(uint32_t table_index, uint32_t kind, uint64_t id)
      : table_index_(table_index), kind_(kind), id_(id) {}
  virtual ~BaseChange();

  // A new change that undoes this one, or null (the base cannot undo anything).
  virtual std::unique_ptr<BaseChange> inverse() const;

  // The header: "[", table index, kind, row id. A Change<Row> writes the whole record.
  virtual bool write(VType::Sink& sink) const;
  // Reads the header (including the opening marker). A Change<Row> reads the whole
  // record. False when the source reports an error.
  virtual bool read(VType::Source& source);

  // Marks a change class that carries no row operation; no change class of the
  // runtime is one.
  virtual bool is_control() const { return false; }

  uint32_t table_index() const { return table_index_; }
  uint32_t kind() const { return kind_; }
  uint64_t id() const { return id_; }
  void set_header(uint32_t table_index, uint32_t kind, uint64_t id) {
    table_index_ = table_index;
    kind_ = kind;
    id_ = id;
  }

 protected:
  BaseChange(const BaseChange&) = default;
  BaseChange& operator=(const BaseChange&) = default;

  bool write_header(VType::Sink& sink) const;

 private:
  uint32_t table_index_ = 0;
  uint32_t kind_ = kInsertChange;
  uint64_t id_ = 0;
};

template <class Row>
class Change : public BaseChange {
 public:
  Change() = default;
  Change(uint32_t table_index, uint32_t kind, uint64_t id, const Row& row_in = Row(),
         const Row& old_row_in = Row())
      : BaseChange(table_index, kind, id), row(row_in), old_row(old_row_in) {}
  Change(const Change&) = default;
  Change& operator=(const Change&) = default;

  // Insert becomes erase and erase insert, of the same id and row; update swaps the
  // rows. Any other kind gives a change of that kind with default rows (such a change
  // is never applied, so it is never undone).
  std::unique_ptr<BaseChange> inverse() const override {
    switch (kind()) {
      case kInsertChange:
        return std::make_unique<Change>(table_index(), kEraseChange, id(), row);
      case kEraseChange:
        return std::make_unique<Change>(table_index(), kInsertChange, id(), row);
      case kUpdateChange:
        return std::make_unique<Change>(table_index(), kUpdateChange, id(), old_row, row);
      default:
        return std::make_unique<Change>(table_index(), kind(), id());
    }
  }

  bool write(VType::Sink& sink) const override {
    if (!write_header(sink) || !row.write(sink)) return false;
    if (kind() == kUpdateChange && !old_row.write(sink)) return false;
    sink.put_end();
    return sink.ok();
  }

  bool read(VType::Source& source) override {
    return BaseChange::read(source) && read_rest(source);
  }

  // Everything after the header: the row, the old row of an update, "]".
  bool read_rest(VType::Source& source) {
    if (!row.read(source)) return false;
    if (kind() == kUpdateChange && !old_row.read(source)) return false;
    return source.expect_end();
  }

  // The inserted row, the erased row, or the new row of an update.
  Row row;
  // The row before an update; the default row otherwise.
  Row old_row;
};

}  // namespace VTES
