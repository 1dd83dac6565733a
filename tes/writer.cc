/*
 * Carries changes from the caller to their tables and decides what becomes of them. add_change
 * finds the table through the database, applies the change and moves it into undos_; commit then
 * reports and releases the list or passes it outward, while rollback applies inverses from its
 * end. Nested writers form a stack in the database, innermost in writer_ and the rest in
 * enclosing_writers_, which the constructor pushes and the destructor pops. All of it relies on
 * the write lock taken first in the constructor.
 */
#include "vornhalt/tes/writer.h"

#include "vornhalt/tes/base_table.h"
#include "vornhalt/tes/observers.h"
#include "vornhalt/util/monitor.h"

namespace VTES {

Writer::Writer(Database& database) : database_(database) {
  timing_.start();
  database.lock().write_lock();
  timing_.acquired(&database_, "write");
  // Runs before writer_ is set, so an observer asking the database for its writer here gets the
  // enclosing one or null.
  begin_observers();
  enclosing_ = database_.writer_;
  // With A, B and C nested, writer_ is C and the stack holds A, B; destroying C puts B back.
  if (enclosing_ != nullptr) database_.enclosing_writers_.push_back(enclosing_);
  database_.writer_ = this;
}

Writer::~Writer() {
  assert_holds_lock();
  // Must come before the unlock and while enclosing_ is still alive, as an inner writer's pending
  // changes move into it.
  commit(false, false);
  if (database_.writer_ == this) {
    if (database_.enclosing_writers_.empty()) {
      database_.writer_ = nullptr;
    } else {
      database_.writer_ = database_.enclosing_writers_.back();
      database_.enclosing_writers_.pop_back();
    }
  }
  database_.lock().write_unlock();
  timing_.released(&database_, "write");
}

void Writer::begin_observers() {
  assert_holds_lock();
  for (TransactionObserver* o : database_.transaction_observers_)
    o->begin(database_.transaction_number_);
}

int Writer::add_change(std::unique_ptr<BaseChange> change, bool notify, bool check) {
  assert_holds_lock();
  if (change == nullptr) return kFailed;
  BaseTable* table = database_.table(change->table_index(), false);
  if (table == nullptr) return kFailed;
  if (!database_.table_enabled(change->table_index())) return kIgnored;
  if (!table->apply_change(*change, notify, check)) return kFailed;
  // Only an applied change is kept; on the earlier returns the parameter's destructor frees it.
  // After the move change is null, which is why the observers are given undos_.back().
  undos_.push_back(std::move(change));
  if (notify) {
    for (TransactionObserver* o : database_.transaction_observers_)
      o->applied(database_.transaction_number_, *undos_.back());
  }
  return kApplied;
}

Writer::Added Writer::add_changes(std::span<std::unique_ptr<BaseChange>> changes, bool notify,
                                  bool check) {
  // The slots of the next kAhead changes are on their way while one is applied; further
  // ahead, they would leave the cache before their change comes.
  constexpr size_t kAhead = 16;
  auto prefetch = [&](size_t i) {
    assert_holds_lock();
    // A null entry is skipped here and left for add_change to fail on. Indexes past the end are
    // expected near the end of the batch.
    if (!notify || i >= changes.size() || changes[i] == nullptr) return;
    const BaseTable* table = database_.table(changes[i]->table_index(), false);
    if (table != nullptr) table->prefetch_slot(*changes[i]);
  };
  // Covers changes 0 to 15; the main loop then adds one per turn. With 20 changes, turns 0 to 3
  // fetch 16 to 19 and later turns fetch nothing.
  for (size_t i = 0; i < kAhead; ++i) prefetch(i);
  Added added;
  for (size_t i = 0; i < changes.size(); ++i) {
    prefetch(i + kAhead);
    const int result = add_change(std::move(changes[i]), notify, check);
    if (result == kFailed) {
      added.failed = true;
      break;
    }
    if (result == kApplied) ++added.applied;
  }
  return added;
}

void Writer::commit(bool notify, bool force) {
  assert_holds_lock();
  VUtil::Monitor& debug = VUtil::channels::writer_debug();
  if (VUtil::MonitorLine line{debug}) line << "Writer::commit called";
  // This early return also skips begin_observers, so an empty commit is silent.
  if (undos_.empty() && !force) return;
  if (!undos_.empty()) {
    // Writers of other databases may write on the channel at the same time: one writer
    // keeps both lines together.
    if (VUtil::MonitorLine line{debug})
      line << "undos is not empty\n"
           << "undos.size() = " << undos_.size();
  }
  const uint64_t number = database_.transaction_number_;
  // Inner writers notify here too; only the transaction observers' committed call waits for the
  // outermost writer.
  if (notify) {
    for (auto it = undos_.rbegin(); it != undos_.rend(); ++it) {
      uint32_t index = (*it)->table_index();
      BaseTable* table = database_.table(index, false);
      if (table != nullptr && database_.table_enabled(index)) table->notify_commit(**it);
    }
    for (ChangeObserver* o : database_.change_observers_) {
      for (auto it = undos_.rbegin(); it != undos_.rend(); ++it) o->change(**it);
    }
    for (ReloadObserver* o : database_.reload_observers_) o->commit(number);
    for (ChangeObserver* o : database_.change_observers_) o->commit(number);
  }
  if (enclosing_ == nullptr) {
    if (notify) {
      for (TransactionObserver* o : database_.transaction_observers_) o->committed(number);
    }
    database_.transaction_number_ = number + 1;
  } else {
    // Appending in applied order keeps the outer list chronological: outer 1 with inner 2, 3 gives
    // 1, 2, 3, which a rollback undoes as 3, 2, 1.
    for (auto& c : undos_) enclosing_->undos_.push_back(std::move(c));
  }
  undos_.clear();
  begin_observers();
}

void Writer::rollback(bool notify) {
  assert_holds_lock();
  while (!undos_.empty()) {
    std::unique_ptr<BaseChange> change = std::move(undos_.back());
    undos_.pop_back();
    std::unique_ptr<BaseChange> inverse = change->inverse();
    BaseTable* table = database_.table(change->table_index(), false);
    // Goes straight to the table, not through add_change, which would push the inverse onto undos_
    // and keep this loop from ending. Validators are not asked, so they cannot block the return to
    // the earlier state.
    if (inverse != nullptr && table != nullptr) table->apply_change(*inverse, notify, false);
  }
  if (notify) {
    for (TransactionObserver* o : database_.transaction_observers_) o->rolled_back();
  }
  begin_observers();
}

void Writer::notify_before_reload(bool notify) {
  assert_holds_lock();
  if (!notify) return;
  for (ReloadObserver* o : database_.reload_observers_)
    o->before_reload(database_.transaction_number_);
}

void Writer::notify_reloaded(bool notify) {
  assert_holds_lock();
  // Comes before the notify test, because read_dump leaves listeners untold and they must catch up
  // either way. Observers called afterwards find them rebuilt. Removed tables leave null slots.
  for (BaseTable* table : database_.tables_) {
    if (table != nullptr) table->notify_reload();
  }
  if (!notify) return;
  const uint64_t number = database_.transaction_number_;
  for (TransactionObserver* o : database_.transaction_observers_) o->reloaded(number);
  for (ReloadObserver* o : database_.reload_observers_) o->after_reload(number);
  for (ChangeObserver* o : database_.change_observers_) o->after_reload(number);
}

void Writer::notify_new_session() {
  assert_holds_lock();
  for (TransactionObserver* o : database_.transaction_observers_) o->new_session();
}

}  // namespace VTES
