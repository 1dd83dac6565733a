#include "vornhalt/tes/database_dump.h"

#include "vornhalt/tes/base_table.h"

namespace VTES {

bool read_database_dump(Database& database, VType::Source& source) {
  uint64_t number = 0;
  if (!source.get_uint64(number)) return false;
  database.set_transaction_number(number);
  uint32_t count = 0;
  const bool counted = database.dump_has_table_count();
  if (counted) {
    if (!source.get_uint32(count)) return false;
    if (count > database.table_count()) database.count_unknown_table();
  }
  // The count is of the dumps that follow, so it is compared with the tables read; a
  // removed table (null slot) has no dump in the stream and does not count.
  uint32_t read = 0;
  BaseTable* const* keep = database.tables_begin();
  BaseTable* const* keep_end = database.tables_end();
  for (uint32_t i = 0; i < database.table_count() && keep != keep_end; ++i, ++keep) {
    if (counted && read == count) break;
    BaseTable* table = database.table(i, false);
    if (table == nullptr) continue;
    if (!table->read_dump(source)) return false;
    ++read;
    if (*keep == nullptr) table->clear_rows();
  }
  return true;
}

bool write_database_dump(Database& database, VType::Sink& sink) {
  sink.put_uint64(database.transaction_number());
  if (database.dump_has_table_count()) {
    uint32_t present = 0;
    for (uint32_t i = 0; i < database.table_count(); ++i) {
      if (database.table(i, false) != nullptr) ++present;
    }
    sink.put_uint32(present);
  }
  for (uint32_t i = 0; i < database.table_count(); ++i) {
    BaseTable* table = database.table(i, false);
    if (table != nullptr && !table->write_dump(sink)) return false;
  }
  return sink.ok();
}

}  // namespace VTES
