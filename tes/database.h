// Database: the in-memory replica of one database service.
//
// An ordered set of tables (a table's index is its position; a removed table leaves a
// null slot), the number of the last transaction applied, the schema version, the
// observers that writers call, and one read/write lock that guards all of it.
//
// Readers hold a ReadGuard (read_guard.h) while they look at rows; every change goes
// through a Writer (writer.h), which holds the write lock for its whole life. Subclasses
// may keep some tables' dumps out of the replica (tables_begin/tables_end) and disable
// tables (table_enabled).
//
// Thread safety: the accessors require the lock (a read guard, or the writer's write
// lock for set_transaction_number); state() under one guard gives a number and the
// checksum of the rows at that number. Registration of tables and observers takes the write
// lock itself; it must not be called by a thread that holds a read guard.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "vornhalt/thread/rwlock.h"

namespace VTES {

class BaseTable;
class ChangeObserver;
class ReloadObserver;
class TransactionObserver;
class Writer;

// A replica's transaction number and content checksum, taken together.
struct DatabaseState {
  uint64_t transaction_number = 0;
  uint64_t content_checksum = 0;
  friend bool operator==(const DatabaseState&, const DatabaseState&) = default;
};

class Database {
 public:
  Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  virtual ~Database();

  // The ends of the keep-list parallel to the tables: a null entry marks a table whose
  // dump is read and then discarded. The base keeps every table.
  virtual BaseTable* const* tables_begin() const;
  virtual BaseTable* const* tables_end() const;
  // Changes for a table that is not enabled are dropped by the writer. The base
  // enables every table.
  virtual bool table_enabled(uint32_t table_index) const;

  // The table at index, or null (a removed table, or an index past the end; for the
  // latter count_miss adds one to unknown_table_count, for lookups made on behalf of
  // received data).
  BaseTable* table(uint32_t index, bool count_miss);
  uint32_t table_count() const { return static_cast<uint32_t>(tables_.size()); }

  uint64_t transaction_number() const { return transaction_number_; }
  // REQUIRES: the caller holds the write lock.
  void set_transaction_number(uint64_t n) { transaction_number_ = n; }
  uint64_t schema_version() const { return schema_version_; }

  // The checksum of the content of every table (row_digest.h): each table's checksum
  // mixed with its index, summed. Equal for two databases that hold the same rows under
  // the same ids in the same tables; what a replica compares with its server's checksum
  // at the same transaction number.
  uint64_t content_checksum() const;
  // The transaction number with the content checksum at that number.
  DatabaseState state() const { return {transaction_number_, content_checksum()}; }

  // When set, a database dump carries a table count.
  bool dump_has_table_count() const { return dump_has_table_count_; }
  void set_dump_has_table_count(bool on) { dump_has_table_count_ = on; }

  uint32_t unknown_table_count() const { return unknown_table_count_.load(); }
  void count_unknown_table() { unknown_table_count_.fetch_add(1); }

  VThread::ReadWriteLock& lock() { return lock_; }

  // Observer registration (not owned; an observer must be removed before it dies).
  // Each takes the write lock.
  void add_transaction_observer(TransactionObserver* observer);
  void remove_transaction_observer(TransactionObserver* observer);
  void add_reload_observer(ReloadObserver* observer);
  void remove_reload_observer(ReloadObserver* observer);
  void add_change_observer(ChangeObserver* observer);
  void remove_change_observer(ChangeObserver* observer);

  // The innermost active writer, or null.
  Writer* writer() const { return writer_; }

 protected:
  void set_schema_version(uint64_t v) { schema_version_ = v; }

 private:
  friend class BaseTable;
  friend class Writer;

  std::vector<BaseTable*> tables_;
  std::vector<TransactionObserver*> transaction_observers_;
  std::vector<ReloadObserver*> reload_observers_;
  std::vector<ChangeObserver*> change_observers_;
  VThread::ReadWriteLock lock_;
  uint64_t transaction_number_;
  uint64_t schema_version_ = 0;
  Writer* writer_ = nullptr;
  std::vector<Writer*> enclosing_writers_;
  bool dump_has_table_count_ = false;
  std::atomic<uint32_t> unknown_table_count_{0};
};

}  // namespace VTES
