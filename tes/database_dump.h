// Database dumps: every table of a database in one stream.
//
// Layout: the transaction number (64-bit); when the database's dump_has_table_count is
// set, the number of tables that follow (32-bit); then each table's dump (see
// BaseTable::write_dump) in table-index order.
//
// Reading replaces the rows of every table but does not rebuild indexes or notify
// anyone: the caller does that through a Writer (notify_before_reload before,
// notify_reloaded after), whose write lock it holds throughout.
//
// Thread safety: REQUIRES the caller holds the database's write lock.
#pragma once

#include "vornhalt/tes/database.h"
#include "vornhalt/type/sink.h"
#include "vornhalt/type/source.h"

namespace VTES {

// Sets the transaction number and reads each table's dump. A table count above the
// number of local tables counts one unknown table; with a count, reading stops once
// that many tables have been read. Tables whose keep-list entry is null are read and
// then cleared; removed tables (null slots) have no dump and are skipped without
// counting. False at the first table that fails to
// read (the tables before it keep what they read).
bool read_database_dump(Database& database, VType::Source& source) REQUIRES(database.lock());

// Writes the dump of every table, with a table count (of the tables not removed) when
// the database carries one.
// False when the sink reports an error.
bool write_database_dump(Database& database, VType::Sink& sink) REQUIRES_SHARED(database.lock());

}  // namespace VTES
