#include "vornhalt/tes/internal/db_schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vornhalt/tes/database_dump.h"
#include "vornhalt/tes/lock_timing.h"
#include "vornhalt/tes/read_guard.h"
#include "vornhalt/tes/row_digest.h"
#include "vornhalt/tes/writer.h"
#include "vornhalt/testing/fake_clock.h"
#include "vornhalt/thread/clock.h"
#include "vornhalt/thread/thread.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"
#include "vornhalt/util/monitor.h"
#include "vornhalt/util/monitor_output.h"
#include "vornhalt/util/monitor_registry.h"

namespace VTESInternal {
namespace {

using VBase::intern;
using VBase::InternedName;
using VTES::Change;
using VTES::Writer;

using Pair = std::pair<std::string, std::string>;
using IdPair = std::pair<uint64_t, Pair>;

class Schema : public ::testing::Test {
 protected:
  DB::CacheSchema schema;
  DB::CacheImpl& impl = *schema.cache();

  static std::unique_ptr<Change<Inherits>> change(uint32_t kind, uint64_t id, const char* a,
                                                  const char* b, const char* oa = "VBase::Object",
                                                  const char* ob = "VBase::Object") {
    return std::make_unique<Change<Inherits>>(0, kind, id, Inherits{intern(a), intern(b)},
                                              Inherits{intern(oa), intern(ob)});
  }
  int apply(Writer& w, uint32_t kind, uint64_t id, const char* a, const char* b,
            const char* oa = "VBase::Object", const char* ob = "VBase::Object") {
    return w.add_change(change(kind, id, a, b, oa, ob), true, true);
  }

  // Drains a cursor into (id, (first, second)) entries.
  template <class C>
  static std::vector<IdPair> walk(C cursor) {
    std::vector<IdPair> out;
    for (; !cursor->at_end(); cursor->next()) {
      Inherits row = cursor->get();
      out.push_back(
          {cursor->id(), {std::string(row.first.view()), std::string(row.second.view())}});
    }
    return out;
  }

  // The entries of an index in key order, as the key order must give them: by identity
  // of the names field by field, then in insertion order.
  static std::vector<uint64_t> ids(const std::vector<IdPair>& v) {
    std::vector<uint64_t> out;
    for (const auto& e : v) out.push_back(e.first);
    return out;
  }
};

TEST_F(Schema, InheritsTableIsIndexZeroWithBothIndexesInOrder) {
  EXPECT_EQ(impl.inherits.table_index(), 0u);
  {
    VTES::ReadGuard held(impl.database);
    EXPECT_EQ(impl.database.table(0, false), &impl.inherits);
  }
  EXPECT_FALSE(impl.inherits.is_event_table());
  ASSERT_EQ(impl.inherits.listeners().size(), 2u);
  EXPECT_EQ(impl.inherits.listeners()[0], &impl._pair_idx);
  EXPECT_EQ(impl.inherits.listeners()[1], &impl._inv_idx);
  EXPECT_EQ(schema.impl(), schema.cache());
  Inherits row;
  EXPECT_EQ(row.first, intern("VBase::Object"));
  EXPECT_EQ(row.second, intern("VBase::Object"));
}

TEST_F(Schema, KeyOrderPrefixRangesAndDuplicates) {
  {
    Writer w(impl.database);
    // Rows chosen so that names repeat in both positions; 4 and 9 are the same pair.
    apply(w, VTES::kInsertChange, 4, "A", "B");
    apply(w, VTES::kInsertChange, 1, "C", "B");
    apply(w, VTES::kInsertChange, 7, "A", "C");
    apply(w, VTES::kInsertChange, 9, "A", "B");
    apply(w, VTES::kInsertChange, 2, "B", "A");
  }
  VTES::ReadGuard hold(impl.database);
  std::vector<IdPair> all = walk(impl._pair_idx.cursor_all());
  ASSERT_EQ(all.size(), 5u);
  // Ordered by (first, second) identity; the equal pair keeps insertion order (4, 9).
  std::vector<IdPair> expected = all;
  std::stable_sort(expected.begin(), expected.end(), [](const IdPair& x, const IdPair& y) {
    auto key = [](const IdPair& e) {
      return std::make_pair(intern(e.second.first.c_str()), intern(e.second.second.c_str()));
    };
    return key(x) < key(y);
  });
  EXPECT_EQ(ids(all), ids(expected));
  auto pos4 = std::find_if(all.begin(), all.end(), [](auto& e) { return e.first == 4; });
  ASSERT_NE(pos4 + 1, all.end());
  EXPECT_EQ((pos4 + 1)->first, 9u);

  // Prefix on the first name: exactly the rows deriving from A.
  std::vector<IdPair> a = walk(impl._pair_idx.cursor_prefix({intern("A"), InternedName()}, 1));
  EXPECT_EQ(a.size(), 3u);
  for (const auto& e : a) EXPECT_EQ(e.second.first, "A");
  // Full prefix: the duplicate pair, in insertion order.
  EXPECT_EQ(ids(walk(impl._pair_idx.cursor_prefix({intern("A"), intern("B")}, 2))),
            (std::vector<uint64_t>{4, 9}));
  // _inv_idx by second name: B has 4, 1, 9 in insertion order.
  EXPECT_EQ(ids(walk(impl._inv_idx.cursor_prefix({intern("B")}, 1))),
            (std::vector<uint64_t>{4, 1, 9}));
  EXPECT_EQ(walk(impl._inv_idx.cursor_all()).size(), 5u);
  // A name that no row uses gives an empty range.
  auto none = impl._inv_idx.cursor_prefix({intern("Z")}, 1);
  EXPECT_TRUE(none->at_end());
  EXPECT_EQ(none->get(), Inherits());
  // Bounds given the wrong way round give an empty range.
  using Key = PairIndex::Key;
  EXPECT_TRUE(impl._pair_idx.cursor(Key::high({}, 0), Key::low({}, 0))->at_end());
}

TEST_F(Schema, EmptyIndexCursorIsAtEnd) {
  VTES::ReadGuard hold(impl.database);
  auto c = impl._pair_idx.cursor_all();
  EXPECT_TRUE(c->at_end());
  EXPECT_EQ(c->get(), Inherits());
  EXPECT_EQ(c->id(), 0u);
  c->next();
  EXPECT_TRUE(c->at_end());
}

TEST_F(Schema, UpdatesMoveIndexEntries) {
  Writer w(impl.database);
  apply(w, VTES::kInsertChange, 1, "A", "B");
  EXPECT_EQ(apply(w, VTES::kUpdateChange, 1, "A", "C", "A", "B"), Writer::kApplied);
  EXPECT_TRUE(walk(impl._inv_idx.cursor_prefix({intern("B")}, 1)).empty());
  EXPECT_EQ(ids(walk(impl._inv_idx.cursor_prefix({intern("C")}, 1))), (std::vector<uint64_t>{1}));
  // Same key: still one entry.
  apply(w, VTES::kUpdateChange, 1, "A", "C", "A", "C");
  EXPECT_EQ(impl._pair_idx.size(), 1u);
  EXPECT_EQ(impl._inv_idx.size(), 1u);
  EXPECT_EQ(walk(impl._pair_idx.cursor_all())[0].second, Pair("A", "C"));
}

TEST_F(Schema, IndexesFollowTheStoredRowWhenARecordDisagrees) {
  // An erase or update whose row does not match what is stored must not leave an
  // index entry behind for the old row, and undoing it must put back what was stored.
  Writer w(impl.database);
  apply(w, VTES::kInsertChange, 1, "A", "B");
  apply(w, VTES::kInsertChange, 2, "C", "D");
  w.commit(false, false);
  EXPECT_EQ(apply(w, VTES::kEraseChange, 1, "Wrong", "Row"), Writer::kApplied);
  EXPECT_EQ(apply(w, VTES::kUpdateChange, 2, "C", "E", "Not", "Stored"), Writer::kApplied);
  EXPECT_EQ(walk(impl._pair_idx.cursor_all()), (std::vector<IdPair>{{2, {"C", "E"}}}));
  EXPECT_EQ(walk(impl._inv_idx.cursor_all()), (std::vector<IdPair>{{2, {"C", "E"}}}));
  w.rollback(true);
  const std::vector<IdPair> before = {{1, {"A", "B"}}, {2, {"C", "D"}}};
  auto sorted = [](std::vector<IdPair> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(walk(impl._pair_idx.cursor_all())), before);
  EXPECT_EQ(sorted(walk(impl._inv_idx.cursor_all())), before);
  EXPECT_EQ(impl.inherits.find(1)->first, intern("A"));
}

TEST_F(Schema, RollbackRestoresRowsAndIndexEntries) {
  Writer w(impl.database);
  apply(w, VTES::kInsertChange, 1, "Keep", "Base");
  w.commit(true, false);
  const uint64_t number = impl.database.transaction_number();
  apply(w, VTES::kInsertChange, 2, "New", "Base");
  apply(w, VTES::kUpdateChange, 2, "New", "Other", "New", "Base");
  apply(w, VTES::kEraseChange, 1, "Keep", "Base");
  apply(w, VTES::kInsertChange, 3, "X", "Y");
  w.rollback(true);
  EXPECT_EQ(impl.database.transaction_number(), number);
  EXPECT_EQ(impl.inherits.row_count(), 1u);
  EXPECT_EQ(impl.inherits.find(2), nullptr);
  EXPECT_EQ(walk(impl._pair_idx.cursor_all()), (std::vector<IdPair>{{1, {"Keep", "Base"}}}));
  EXPECT_EQ(walk(impl._inv_idx.cursor_all()), (std::vector<IdPair>{{1, {"Keep", "Base"}}}));
}

TEST_F(Schema, ReloadRebuildsIndexesFromTheDump) {
  DB::CacheSchema server;
  {
    Writer w(server.database());
    for (uint64_t id = 1; id <= 50; ++id) {
      std::string a = "C" + std::to_string(id % 7), b = "B" + std::to_string(id % 3);
      w.add_change(change(VTES::kInsertChange, id, a.c_str(), b.c_str()), true, true);
    }
  }
  VType::DynamicMemoryBuffer buffer(256);
  VType::MemorySink sink(&buffer, false);
  {
    VTES::ReadGuard hold(server.database());
    ASSERT_TRUE(VTES::write_database_dump(server.database(), sink));
  }
  {
    Writer w(impl.database);
    apply(w, VTES::kInsertChange, 999, "Stale", "Row");
    VType::MemorySource source(&buffer, false);
    w.notify_before_reload(true);
    ASSERT_TRUE(VTES::read_database_dump(impl.database, source));
    w.notify_reloaded(true);
  }
  VTES::ReadGuard hold(impl.database);
  EXPECT_EQ(impl._pair_idx.size(), 50u);
  EXPECT_EQ(impl._inv_idx.size(), 50u);
  // The same entries; equal keys follow the store's order now, not the server's
  // insertion order.
  auto by_id = [](std::vector<IdPair> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  std::vector<IdPair> mine = walk(impl._pair_idx.cursor_all());
  EXPECT_EQ(by_id(mine), by_id(walk(server.cache()->_pair_idx.cursor_all())));
  EXPECT_EQ(impl.inherits.find(999), nullptr);
  EXPECT_EQ(walk(impl._inv_idx.cursor_prefix({intern("B1")}, 1)).size(), 17u);
}

TEST_F(Schema, InvalidatedCursorEndsTheProcess) {
  // Re-executes the test binary for the child, which is safe with sanitizer threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Writer w(impl.database);
        apply(w, VTES::kInsertChange, 1, "A", "B");
        apply(w, VTES::kInsertChange, 2, "C", "D");
        auto c = impl._pair_idx.cursor_all();
        // A change to another row still invalidates the cursor.
        apply(w, VTES::kInsertChange, 3, "E", "F");
        c->get();
      },
      ::testing::ExitedWithCode(1), "fatal: Attempt to get value of invalidated cursor");
}

TEST_F(Schema, CursorIsInvalidatedByAnIndexRebuild) {
  // A reload notification without a dump leaves the rows alone but rebuilds the
  // indexes, which frees the entries a cursor points at.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Writer w(impl.database);
        apply(w, VTES::kInsertChange, 1, "A", "B");
        auto c = impl._inv_idx.cursor_all();
        w.notify_reloaded(false);
        c->next();
      },
      ::testing::ExitedWithCode(1), "fatal: Attempt to get value of invalidated cursor");
}

int keep_going() { return 0; }

TEST_F(Schema, InvalidatedCursorWithAFatalHandlerActsAsEnded) {
  VUtil::set_fatal_handler(&keep_going);
  Writer w(impl.database);
  apply(w, VTES::kInsertChange, 1, "A", "B");
  auto c = impl._pair_idx.cursor_all();
  apply(w, VTES::kEraseChange, 1, "A", "B");
  EXPECT_TRUE(c->at_end());
  EXPECT_EQ(c->get(), Inherits());
  EXPECT_EQ(c->id(), 0u);
  c->next();
  VUtil::set_fatal_handler(nullptr);
}

class Capture : public VUtil::MonitorOutput {
 public:
  ~Capture() override { detach(); }
  void write_line(std::string_view channel, std::string_view line) override {
    if (channel == "lock") lines.emplace_back(line);
  }
  std::vector<std::string> lines;
};

// A clock on which every reading is one millisecond after the one before, so that each
// wait and each hold lasts exactly 1 ms whatever the machine's load.
class TickingClock : public VThread::ClockSource {
 public:
  uint64_t file_time() override { return time_ += 10000; }  // 100-ns units
  int64_t counter_frequency() override { return 0; }
  int64_t counter() override { return 0; }
  void sleep_ms(uint32_t) override {}

 private:
  uint64_t time_ = VThread::FakeClock::kUnixEpochFileTime;
};

TEST_F(Schema, LockTimingWritesLockLinesAboveTheThreshold) {
  Capture capture;
  VUtil::MonitorRegistry::instance().enable("lock");
  TickingClock clock;
  VThread::TEST_set_clock_source(&clock);
  VThread::Thread::current().set_activity("timing test");
  VTES::set_lock_timing(true, 0.0005);
  { VTES::ReadGuard hold(impl.database); }
  { Writer w(impl.database); }
  VTES::set_lock_timing(true, 0.002);  // above every wait and hold
  { VTES::ReadGuard hold(impl.database); }
  { Writer w(impl.database); }
  VTES::set_lock_timing(false, 0.0);
  { VTES::ReadGuard hold(impl.database); }
  VThread::Thread::current().set_activity(nullptr);
  VThread::TEST_set_clock_source(nullptr);

  std::ostringstream address;
  address << static_cast<const void*>(&impl.database);
  const std::string db = "Database " + address.str();
  EXPECT_EQ(capture.lines, (std::vector<std::string>{
                               db + " read locking for timing test blocked for 1ms",
                               db + " read locked for timing test duration 1ms",
                               db + " write locking for timing test blocked for 1ms",
                               db + " write locked for timing test duration 1ms",
                           }));
}

TEST_F(Schema, LockTimingNamesAnUnknownActivity) {
  Capture capture;
  VUtil::MonitorRegistry::instance().enable("lock");
  TickingClock clock;
  VThread::TEST_set_clock_source(&clock);
  VTES::set_lock_timing(true, 0.0);
  std::thread([&] { VTES::ReadGuard hold(impl.database); }).join();
  VTES::set_lock_timing(false, 0.0);
  VThread::TEST_set_clock_source(nullptr);
  ASSERT_EQ(capture.lines.size(), 2u);
  EXPECT_NE(capture.lines[0].find(" read locking for unknown activity blocked for "),
            std::string::npos);
}

// The row's digest from its names is the digest of the bytes that write()
// puts on the wire, for names of every length (the empty one, the longest) and for a
// name that holds a zero byte of its own.
TEST_F(Schema, RowDigestIsOfTheWireForm) {
  const std::string longest(255, 'n');
  const char with_zero[] = {'a', '\0', 'b', '\0'};
  const std::vector<Inherits> rows = {
      {},
      {intern(""), intern("VBase::Object")},
      {intern("Module17::Component04211"), intern(longest)},
      {intern(with_zero, sizeof with_zero), intern("x")},
  };
  for (const Inherits& row : rows) {
    VType::DynamicMemoryBuffer bytes(64);
    {
      VType::MemorySink sink(&bytes, false);
      ASSERT_TRUE(row.write(sink));
    }
    EXPECT_EQ(VTES::row_digest(42, row), VTES::row_digest(42, bytes.data(), bytes.length()));
  }
}

}  // namespace
}  // namespace VTESInternal
