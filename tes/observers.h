// Observers of a database's transactions, reloads and changes, and of a table's commits.
//
// The writer calls them at fixed points (writer.h lists them). Register them with the
// Database (add_*_observer) and the Table (add_commit_observer). Every callback does
// nothing in the base.
//
// Thread safety: callbacks run on the writer's thread with the database's write lock
// held; they must not take that lock again for writing.
#pragma once

#include <cstdint>

namespace VTES {

class BaseChange;
template <class Row>
class Change;

class TransactionObserver {
 public:
  TransactionObserver() = default;
  TransactionObserver(const TransactionObserver&) = delete;
  TransactionObserver& operator=(const TransactionObserver&) = delete;
  virtual ~TransactionObserver() = default;

  // A transaction may begin: after a writer takes the lock, after every commit and
  // every rollback.
  virtual void begin(uint64_t transaction_number) {}
  // A change was added with notification.
  virtual void applied(uint64_t transaction_number, const BaseChange& change) {}
  // The tables were reloaded from a dump.
  virtual void reloaded(uint64_t transaction_number) {}
  // The outermost writer commits; the number is the one before it advances.
  virtual void committed(uint64_t transaction_number) {}
  virtual void rolled_back() {}
  // The server started a new session.
  virtual void new_session() {}
};

class ReloadObserver {
 public:
  ReloadObserver() = default;
  ReloadObserver(const ReloadObserver&) = delete;
  ReloadObserver& operator=(const ReloadObserver&) = delete;
  virtual ~ReloadObserver() = default;

  virtual void before_reload(uint64_t transaction_number) {}
  virtual void after_reload(uint64_t transaction_number) {}
  virtual void commit(uint64_t transaction_number) {}
};

class ChangeObserver {
 public:
  ChangeObserver() = default;
  ChangeObserver(const ChangeObserver&) = delete;
  ChangeObserver& operator=(const ChangeObserver&) = delete;
  virtual ~ChangeObserver() = default;

  // Once per committed change, the last applied first.
  virtual void change(const BaseChange& change) {}
  virtual void commit(uint64_t transaction_number) {}
  virtual void after_reload(uint64_t transaction_number) {}
};

// Called with each change of one table when a transaction that holds it commits with
// notification.
template <class Row>
class CommitObserver {
 public:
  CommitObserver() = default;
  CommitObserver(const CommitObserver&) = delete;
  CommitObserver& operator=(const CommitObserver&) = delete;
  virtual ~CommitObserver() = default;

  virtual void committed(const Change<Row>& change) {}
};

}  // namespace VTES
