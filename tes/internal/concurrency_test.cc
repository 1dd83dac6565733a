// Readers walking cursors under read guards while a writer commits transactions.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tes/internal/db_schema.h"
#include "tes/read_guard.h"
#include "tes/writer.h"

namespace VTESInternal {
namespace {

using VBase::intern;

// Transaction t replaces the kRows rows of transaction t - 1 by kRows rows whose first
// name is "T<t>", so a reader that saw a half-applied transaction would find a mix of
// names or a wrong count.
constexpr int kRows = 8;
constexpr int kTransactions = 300;
constexpr int kReaders = 4;

TEST(ConcurrencyTest, ReadersSeeWholeTransactionsOnly) {
  DB::CacheSchema schema;
  DB::CacheImpl& impl = *schema.cache();
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<long> walks{0};

  auto reader = [&] {
    while (!done.load()) {
      VTES::ReadGuard hold(impl.database);
      int count = 0;
      VBase::InternedName first;
      for (auto c = impl._pair_idx.cursor_all(); !c->at_end(); c->next()) {
        Inherits row = c->get();
        if (count == 0) first = row.first;
        if (row.first != first) ++bad;
        ++count;
      }
      int inv = 0;
      for (auto c = impl._inv_idx.cursor_all(); !c->at_end(); c->next()) ++inv;
      if ((count != 0 && count != kRows) || inv != count) ++bad;
      if (count == kRows) {
        // The rows belong to the transaction before the current number.
        uint64_t t = impl.database.transaction_number() - 1;
        if (first != intern(("T" + std::to_string(t)).c_str())) ++bad;
      }
      ++walks;
    }
  };

  {
    VTES::Writer w(impl.database);
    impl.database.set_transaction_number(0);
  }
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) readers.emplace_back(reader);
  for (int t = 0; t < kTransactions; ++t) {
    VTES::Writer w(impl.database);
    std::string name = "T" + std::to_string(t);
    std::string old_name = "T" + std::to_string(t - 1);
    for (int r = 0; r < kRows; ++r) {
      if (t > 0) {
        uint64_t old_id = uint64_t(t - 1) * kRows + r;
        w.add_change(
            std::make_unique<VTES::Change<Inherits>>(
                0, VTES::kEraseChange, old_id, Inherits{intern(old_name.c_str()), intern("Base")}),
            true, true);
      }
      w.add_change(
          std::make_unique<VTES::Change<Inherits>>(0, VTES::kInsertChange, uint64_t(t) * kRows + r,
                                                   Inherits{intern(name.c_str()), intern("Base")}),
          true, true);
    }
    w.commit(true, false);
    if (t % 16 == 0) std::this_thread::yield();
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(walks.load(), 0);
  EXPECT_EQ(impl.database.transaction_number(), uint64_t(kTransactions));
}

}  // namespace
}  // namespace VTESInternal
