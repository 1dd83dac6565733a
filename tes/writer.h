// Writer: the one way to change a database replica.
//
// A writer holds the database's write lock for its whole life. It applies changes to
// tables, keeps each applied change so that the transaction can be rolled back, and on
// commit notifies the observers and advances the transaction number. Writers nest on
// the thread that holds the lock: an inner writer's commit hands its changes to the
// enclosing writer, and only the outermost commit counts as a transaction.
//
// Observer call points:
//   transaction observers: begin (after taking the lock, after every commit and
//     rollback), applied (each change added with notification), reloaded, committed
//     (outermost commit with notification, before the number advances), rolled_back,
//     new_session;
//   reload observers: before_reload, after_reload, commit (every notifying commit);
//   change observers: change (each change of a notifying commit, last applied first),
//     commit, after_reload.
//
// Thread safety: a writer lives within one scope on one thread. Writers of one
// database on different threads exclude each other through the write lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vornhalt/tes/change.h"
#include "vornhalt/tes/database.h"
#include "vornhalt/tes/lock_timing.h"

namespace VTES {

class SCOPED_CAPABILITY Writer {
 public:
  // Results of add_change.
  static constexpr int kFailed = 0;
  static constexpr int kApplied = 1;
  static constexpr int kIgnored = 2;

  // Takes the write lock (blocking), tells the transaction observers that a
  // transaction may begin, and becomes the database's innermost writer.
  explicit Writer(Database& database) ACQUIRE(database.lock());
  // Commits what is pending without notification, then releases the lock.
  ~Writer() RELEASE();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Database& database() const { return database_; }
  // Changes applied and not yet committed or rolled back.
  size_t pending() const { return undos_.size(); }

  // Applies a change and keeps it for rollback. kFailed: no such table, or the table
  // refused it; kIgnored: the database does not enable that table; kApplied otherwise.
  // The change is destroyed unless applied.
  int add_change(std::unique_ptr<BaseChange> change, bool notify, bool check);
  // What add_changes did.
  struct Added {
    size_t applied = 0;   // changes applied (kApplied)
    bool failed = false;  // it stopped at a change that failed (kFailed)
  };
  // Applies changes in order as add_change does, taking them from the span, and stops
  // at the first that fails. The store slots of the next few changes are fetched while
  // one is applied, so that their waits overlap its work.
  Added add_changes(std::span<std::unique_ptr<BaseChange>> changes, bool notify, bool check);

  // Ends the transaction. With no pending change, does nothing unless force is set.
  // The outermost writer advances the transaction number by one; an inner one hands
  // its changes to the enclosing writer.
  void commit(bool notify, bool force);

  // Undoes the pending changes, the last applied first (without asking validators).
  void rollback(bool notify);

  // Around a dump being loaded into the tables.
  void notify_before_reload(bool notify);
  // Rebuilds every table's listeners (indexes) and, when notify is set, tells the
  // observers that a reload happened.
  void notify_reloaded(bool notify);
  void notify_new_session();

 private:
  // A writer holds its database's write lock from construction to destruction: its
  // members may touch what the lock guards. (Tells the lock analysis so; the analysis
  // cannot tie database_ to the lock its constructor took.)
  void assert_holds_lock() const ASSERT_CAPABILITY(database_.lock_) {}
  void begin_observers();

  Database& database_;
  Writer* enclosing_;
  std::vector<std::unique_ptr<BaseChange>> undos_;
  internal::LockTiming timing_;
};

}  // namespace VTES
