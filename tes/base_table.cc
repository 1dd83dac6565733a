/*
 * Gives each table a slot in its database's list on construction and nulls that slot on
 * destruction.
 */
#include "vornhalt/tes/base_table.h"

#include "vornhalt/tes/database.h"

namespace VTES {
namespace {

uint32_t register_table(Database& database, std::vector<BaseTable*>& tables, BaseTable* table) {
  VThread::ScopedReadWriteLock hold(database.lock(), VThread::kExclusive);
  tables.push_back(table);
  // Computed while the lock is still held, so no other registration can come between; a first
  // table gets 0.
  return static_cast<uint32_t>(tables.size() - 1);
}

}  // namespace

BaseTable::BaseTable(Database& database)
    : database_(database), table_index_(register_table(database, database.tables_, this)) {}

BaseTable::~BaseTable() { unregister(); }

void BaseTable::unregister() {
  VThread::ScopedReadWriteLock hold(database_.lock(), VThread::kExclusive);
  BaseTable*& slot = database_.tables_[table_index_];
  // Nulled, not erased: erasing would shift later tables away from their stored table_index_.
  if (slot == this) slot = nullptr;
}

}  // namespace VTES
