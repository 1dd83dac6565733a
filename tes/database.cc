#include "vornhalt/tes/database.h"

#include <algorithm>

#include "vornhalt/auth/random.h"
#include "vornhalt/tes/base_table.h"
#include "vornhalt/tes/row_digest.h"

namespace VTES {
namespace {

// Observer collections keep registration order; a second registration of the same
// observer is ignored.
template <class T>
void add_to(VThread::ReadWriteLock& lock, std::vector<T*>& v, T* item) {
  VThread::ScopedWriteLock hold(lock);
  if (item != nullptr && std::find(v.begin(), v.end(), item) == v.end()) v.push_back(item);
}

template <class T>
void remove_from(VThread::ReadWriteLock& lock, std::vector<T*>& v, T* item) {
  VThread::ScopedWriteLock hold(lock);
  std::erase(v, item);
}

}  // namespace

// A random start makes it unlikely that a fresh replica's number matches the server's
// by accident, which would skip the first dump.
Database::Database() : transaction_number_(VAuth::random_u32()) {}

Database::~Database() = default;

BaseTable* const* Database::tables_begin() const { return tables_.data(); }
BaseTable* const* Database::tables_end() const { return tables_.data() + tables_.size(); }
bool Database::table_enabled(uint32_t) const { return true; }

BaseTable* Database::table(uint32_t index, bool count_miss) {
  if (index < tables_.size()) return tables_[index];
  if (count_miss) count_unknown_table();
  return nullptr;
}

uint64_t Database::content_checksum() const {
  uint64_t sum = 0;
  for (const BaseTable* table : tables_) {
    if (table != nullptr)
      sum += table_checksum_part(table->table_index(), table->content_checksum());
  }
  return sum;
}

void Database::add_transaction_observer(TransactionObserver* observer) {
  add_to(lock_, transaction_observers_, observer);
}
void Database::remove_transaction_observer(TransactionObserver* observer) {
  remove_from(lock_, transaction_observers_, observer);
}
void Database::add_reload_observer(ReloadObserver* observer) {
  add_to(lock_, reload_observers_, observer);
}
void Database::remove_reload_observer(ReloadObserver* observer) {
  remove_from(lock_, reload_observers_, observer);
}
void Database::add_change_observer(ChangeObserver* observer) {
  add_to(lock_, change_observers_, observer);
}
void Database::remove_change_observer(ChangeObserver* observer) {
  remove_from(lock_, change_observers_, observer);
}

}  // namespace VTES
