#include "vornhalt/tes/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vornhalt/tes/observers.h"
#include "vornhalt/tes/read_guard.h"
#include "vornhalt/tes/table.h"
#include "vornhalt/testing/test_row.h"
#include "vornhalt/util/monitor_output.h"
#include "vornhalt/util/monitor_registry.h"

namespace VTES {
namespace {

using testing::TestRow;

// Logs every observer call as a short word, so tests can compare whole sequences.
class Log : public TransactionObserver, public ReloadObserver, public ChangeObserver {
 public:
  void begin(uint64_t n) override { add("begin", n); }
  // Logs the change's id, not the transaction number, so that the tests can tell which change was
  // reported.
  void applied(uint64_t n, const BaseChange& c) override { add("applied", c.id()); }
  void reloaded(uint64_t n) override { add("reloaded", n); }
  void committed(uint64_t n) override { add("committed", n); }
  // The call passes no number, so 0 fills the second word.
  void rolled_back() override { add("rolled_back", 0); }
  void new_session() override { add("new_session", 0); }
  void before_reload(uint64_t n) override { add("before_reload", n); }
  void after_reload(uint64_t n) override { add("after_reload", n); }
  void change(const BaseChange& c) override { add("change", c.id()); }
  // ReloadObserver::commit and ChangeObserver::commit share a signature; one log line
  // each.
  void commit(uint64_t n) override { add("commit", n); }

  // Empties the log as it returns it, so each comparison covers only the calls made since the one
  // before.
  std::vector<std::string> take() { return std::exchange(lines, {}); }

 private:
  // The inner sum is a std::string, which lets the plain character pointer be added in front of
  // it; begin and 100 become "begin 100".
  void add(const char* what, uint64_t n) { lines.push_back(what + (" " + std::to_string(n))); }
  std::vector<std::string> lines;
};

// Records ids in the order the table reports them when commit calls notify_commit, which is last
// change first.
class TableCommits : public CommitObserver<TestRow> {
 public:
  void committed(const Change<TestRow>& c) override { ids.push_back(c.id()); }
  std::vector<uint64_t> ids;
};

class OnlyFirstTable : public Database {
 public:
  // Index 1 belongs to a table that exists but is not enabled, which separates kIgnored from the
  // kFailed of an index without a table.
  bool table_enabled(uint32_t index) const override { return index == 0; }
};

// Members are built in declaration order: db first, then table, whose index the store needs, then
// disabled. The tests address table as 0 and disabled as 1.
struct Fixture {
  OnlyFirstTable db;
  Table<TestRow> table{db};
  RowStore<TestRow> store{table.table_index(), &db};
  Table<TestRow> disabled{db};
  Fixture() {
    table.set_store(&store);
    // The number is set while the write lock is held. This writer has nothing pending, so its
    // destruction at the end of the constructor does not advance the number and the tests start at
    // exactly 100.
    Writer w(db);
    db.set_transaction_number(100);
  }
  static std::unique_ptr<BaseChange> insert(uint64_t id, uint32_t table = 0) {
    return std::make_unique<Change<TestRow>>(table, kInsertChange, id, TestRow{uint32_t(id), 0});
  }
};

TEST(WriterTest, AddChangeResults) {
  Fixture f;
  Writer w(f.db);
  EXPECT_EQ(w.add_change(Fixture::insert(1), false, true), Writer::kApplied);
  EXPECT_EQ(w.add_change(Fixture::insert(1), false, true), Writer::kFailed);     // duplicate
  EXPECT_EQ(w.add_change(Fixture::insert(2, 7), false, true), Writer::kFailed);  // no table
  EXPECT_EQ(w.add_change(Fixture::insert(2, 1), false, true), Writer::kIgnored);
  EXPECT_EQ(f.db.unknown_table_count(), 0u);  // the writer's lookups are not counted
  // Of the four calls only the first was applied; failed and ignored changes are not kept.
  EXPECT_EQ(w.pending(), 1u);
}

// A batch is add_change in turn: ignored changes are not counted, and the first that
// fails ends it, leaving the changes after it unapplied.
TEST(WriterTest, AddChangesStopsAtTheFirstFailure) {
  Fixture f;
  Writer w(f.db);
  std::vector<std::unique_ptr<BaseChange>> changes;
  changes.push_back(Fixture::insert(1));
  changes.push_back(Fixture::insert(2, 1));  // ignored
  changes.push_back(Fixture::insert(3));
  changes.push_back(Fixture::insert(1));  // duplicate
  changes.push_back(Fixture::insert(4));
  const Writer::Added added = w.add_changes(changes, true, true);
  // Ids 1 and 3 count. Id 2 is ignored without ending the batch, and the second id 1 ends it.
  EXPECT_EQ(added.applied, 2u);
  EXPECT_TRUE(added.failed);
  EXPECT_EQ(w.pending(), 2u);
  EXPECT_NE(f.table.find(3), nullptr);
  EXPECT_EQ(f.table.find(4), nullptr);
  ASSERT_NE(changes[4], nullptr);  // never taken

  std::vector<std::unique_ptr<BaseChange>> more;
  more.push_back(Fixture::insert(4));
  // The null slot is also met by the prefetch that runs before the loop, which has to skip it.
  more.push_back(nullptr);  // fails, as add_change(nullptr) does
  const Writer::Added second = w.add_changes(more, true, true);
  EXPECT_EQ(second.applied, 1u);
  EXPECT_TRUE(second.failed);
  // An empty span is a success with nothing applied.
  EXPECT_FALSE(w.add_changes({}, true, true).failed);
}

TEST(WriterTest, CommitAdvancesOncePerTransaction) {
  Fixture f;
  Writer w(f.db);
  w.commit(false, false);  // nothing pending
  EXPECT_EQ(f.db.transaction_number(), 100u);
  w.commit(false, true);  // forced
  EXPECT_EQ(f.db.transaction_number(), 101u);
  w.add_change(Fixture::insert(1), false, true);
  w.add_change(Fixture::insert(2), false, true);
  // Two changes make one transaction, so 101 becomes 102, not 103.
  w.commit(false, false);
  EXPECT_EQ(f.db.transaction_number(), 102u);
  EXPECT_EQ(w.pending(), 0u);
  w.rollback(false);  // nothing to undo, number unchanged
  EXPECT_EQ(f.db.transaction_number(), 102u);
  EXPECT_EQ(f.table.row_count(), 2u);
}

class DebugLines : public VUtil::MonitorOutput {
 public:
  ~DebugLines() override { detach(); }
  void write_line(std::string_view channel, std::string_view line) override {
    if (channel == "writer_debug") lines.emplace_back(line);
  }
  std::vector<std::string> lines;
};

TEST(WriterTest, CommitWritesDebugLines) {
  Fixture f;
  DebugLines debug;
  VUtil::MonitorRegistry::instance().enable("writer_debug");
  // Declared after debug and so destroyed before it: the line written by the destructor's own
  // commit still has an output to go to.
  Writer w(f.db);
  w.commit(false, false);
  // With nothing pending, commit writes its first line and returns before the two about undos.
  EXPECT_EQ(debug.lines, (std::vector<std::string>{"Writer::commit called"}));
  debug.lines.clear();
  w.add_change(Fixture::insert(1), false, true);
  w.add_change(Fixture::insert(2), false, true);
  w.commit(false, false);
  EXPECT_EQ(debug.lines, (std::vector<std::string>{"Writer::commit called", "undos is not empty",
                                                   "undos.size() = 2"}));
}

TEST(WriterTest, DestructionCommitsPendingChangesSilentlyAndUnlocks) {
  Fixture f;
  Log log;
  f.db.add_transaction_observer(&log);
  {
    Writer w(f.db);
    w.add_change(Fixture::insert(1), false, true);
  }
  EXPECT_EQ(f.db.locked_transaction_number(), 101u);
  EXPECT_EQ(f.table.row_count(), 1u);
  {
    ReadGuard held(f.db);
    EXPECT_EQ(f.db.writer(), nullptr);
  }
  EXPECT_EQ(f.db.lock().hold_count(), 0);
  // No "committed": only the begin of taking the lock and the one after the commit.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"begin 100", "begin 101"}));
  f.db.remove_transaction_observer(&log);
}

TEST(WriterTest, NestedWritersHandChangesOutward) {
  Fixture f;
  Writer outer(f.db);
  EXPECT_EQ(f.db.writer(), &outer);
  outer.add_change(Fixture::insert(1), false, true);
  // The lock analysis takes a hold as not reentrant: a second hold of a lock already
  // held in the same function is an error to it, so the nested writer is out of its sight.
  [&]() NO_THREAD_SAFETY_ANALYSIS {
    Writer inner(f.db);
    EXPECT_EQ(f.db.writer(), &inner);
    inner.add_change(Fixture::insert(2), false, true);
    inner.commit(false, false);
    EXPECT_EQ(f.db.transaction_number(), 100u);
    EXPECT_EQ(inner.pending(), 0u);
    inner.add_change(Fixture::insert(3), false, true);
    // Destruction commits silently, again into the outer writer.
  }();
  EXPECT_EQ(f.db.writer(), &outer);
  EXPECT_EQ(outer.pending(), 3u);
  outer.rollback(false);  // undoes the inner writer's changes too
  EXPECT_EQ(f.table.row_count(), 0u);
  EXPECT_EQ(f.db.transaction_number(), 100u);
}

// Two updates of one row, then an insert and an erase of another, rolled back: the undo
// runs from the last change back, so the row ends as it was stored, not as the first
// update left it.
TEST(WriterTest, RollbackUndoesChangesLastFirst) {
  Fixture f;
  {
    Writer setup(f.db);
    // Committed by a writer of its own, so row 1 is not among the pending changes of w and must
    // survive the rollback.
    setup.add_change(Fixture::insert(1), false, true);
  }
  // A copy, since the stored row is about to change.
  const TestRow stored = *f.store.find(1);
  Writer w(f.db);
  auto update = [](uint32_t from, uint32_t to) {
    // The new row is passed before the old one; the old row is what the rollback has to bring
    // back.
    return std::make_unique<Change<TestRow>>(0, kUpdateChange, 1, TestRow{1, to}, TestRow{1, from});
  };
  EXPECT_EQ(w.add_change(update(0, 10), false, true), Writer::kApplied);
  EXPECT_EQ(w.add_change(update(10, 20), false, true), Writer::kApplied);
  EXPECT_EQ(w.add_change(Fixture::insert(2), false, true), Writer::kApplied);
  EXPECT_EQ(w.add_change(std::make_unique<Change<TestRow>>(0, kEraseChange, 2, TestRow{2, 0}),
                         false, true),
            Writer::kApplied);
  ASSERT_EQ(f.store.find(1)->value, 20u);
  // The undo puts row 2 back, removes it again, then takes row 1 from 20 to 10 and from 10 to 0.
  // Run in the order applied, it would leave 10.
  w.rollback(false);
  ASSERT_NE(f.store.find(1), nullptr);
  EXPECT_EQ(*f.store.find(1), stored);
  EXPECT_EQ(f.store.find(2), nullptr);
  EXPECT_EQ(f.table.row_count(), 1u);
}

TEST(WriterTest, ObserversAreCalledInOrder) {
  Fixture f;
  Log log;
  TableCommits commits;
  f.db.add_transaction_observer(&log);
  f.db.add_transaction_observer(&log);  // a second registration is ignored
  f.db.add_reload_observer(&log);
  f.db.add_change_observer(&log);
  f.table.add_commit_observer(&commits, false);
  {
    Writer w(f.db);
    w.add_change(Fixture::insert(1), true, true);
    // Added without notification, so no applied line appears for 2, yet the notifying commit below
    // still reports it.
    w.add_change(Fixture::insert(2), false, true);
    w.commit(true, false);
    EXPECT_EQ(commits.ids, (std::vector<uint64_t>{2, 1}));
    // The first commit line is the reload observer's and the second the change observer's. The
    // committed line follows them, still with 100, and only then does begin show 101.
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{"begin 100", "applied 1", "change 2", "change 1",
                                        "commit 100", "commit 100", "committed 100", "begin 101"}));
    w.add_change(Fixture::insert(3), true, true);
    // A rolled back change yields no change or commit line, and the number does not move, so begin
    // repeats 101.
    w.rollback(true);
    EXPECT_EQ(log.take(), (std::vector<std::string>{"applied 3", "rolled_back 0", "begin 101"}));
    w.notify_before_reload(true);
    w.notify_reloaded(true);
    w.notify_new_session();
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{"before_reload 101", "reloaded 101", "after_reload 101",
                                        "after_reload 101", "new_session 0"}));
  }
  // Destruction with nothing pending notifies nobody.
  EXPECT_TRUE(log.take().empty());
  // One removal is enough although log was added twice, because the second registration had no
  // effect.
  f.db.remove_transaction_observer(&log);
  f.db.remove_reload_observer(&log);
  f.db.remove_change_observer(&log);
  Writer w(f.db);
  // Forced, so the notifying loops run even without a change; a log still registered in any of its
  // three roles would have lines to show.
  w.commit(true, true);
  EXPECT_TRUE(log.take().empty());
}

}  // namespace
}  // namespace VTES
