// Readers walking cursors under read guards while a writer commits transactions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vornhalt/tes/internal/db_schema.h"
#include "vornhalt/tes/read_guard.h"
#include "vornhalt/tes/writer.h"

namespace VTESInternal {
namespace {

using VBase::intern;

// Transaction t replaces the kRows rows of transaction t - 1 by kRows rows whose first
// name is "T<t>", so a reader that saw a half-applied transaction would find a mix of
// names or a wrong count.
constexpr int kRows = 8;
constexpr int kMinTransactions = 300;
constexpr int kReaders = 4;
// The writer goes on until every reader has walked this often while transactions were
// being committed (or the time limit passes, which a slow machine may need).
constexpr long kWalksPerReader = 20;
constexpr auto kTimeLimit = std::chrono::seconds(10);

TEST(ConcurrencyTest, ReadersSeeWholeTransactionsOnly) {
  DB::CacheSchema schema;
  DB::CacheImpl& impl = *schema.cache();
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<long> walks[kReaders] = {};

  auto reader = [&](int me) {
    do {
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
      ++walks[me];
    } while (!done.load());
  };

  {
    VTES::Writer w(impl.database);
    impl.database.set_transaction_number(0);
  }
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) readers.emplace_back(reader, i);
  auto readers_walked_enough = [&] {
    for (auto& w : walks) {
      if (w.load() < kWalksPerReader) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  int t = 0;
  for (; t < kMinTransactions ||
         (!readers_walked_enough() && std::chrono::steady_clock::now() < deadline);
       ++t) {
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
    std::this_thread::yield();  // the lock favours a waiting writer: let readers in
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(impl.database.locked_transaction_number(), uint64_t(t));
}

}  // namespace
}  // namespace VTESInternal
