// Replica database against SQLite in memory holding the same rows with the same two
// indexes, each workload side by side in one run:
//   load     read a database dump of N Inherits rows over 10,000 distinct names and
//            rebuild both indexes, vs inserting the rows into SQLite in one transaction
//            and building its indexes (goal: at least 3x faster)
//   writer   T transactions of 10 mixed insert/erase/update changes through Writer
//            (with notification, as received transactions are applied), vs the same
//            changes in SQLite, one transaction each (goal: at least 3x faster)
//   walk     a full cursor walk of _pair_idx returning every row, vs a scan of SQLite's
//            (first, second) index (report)
//   memory   peak resident memory of a process that loads the replica, vs one that
//            loads SQLite, each measured in a child process from its own baseline
//            (goal: no more)
// N = 1,000,000 and T = 100,000; VT_BENCH_QUICK=1 uses N = 100,000 and T = 10,000.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "vornhalt/port/executable_path.h"
#include "vornhalt/port/testing/subprocess.h"
#include "vornhalt/tes/database_dump.h"
#include "vornhalt/tes/internal/db_schema.h"
#include "vornhalt/tes/read_guard.h"
#include "vornhalt/tes/writer.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

#ifdef VT_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace {

using bench::Clock;
using bench::keep;
using bench::quick;
using bench::seconds;

using VTESInternal::Inherits;

constexpr uint32_t kNames = 10'000;
constexpr int kChangesPerTransaction = 10;

// Class names of a plausible shape and length: "Module17::Component04211".
std::vector<std::string> make_names() {
  std::vector<std::string> names;
  char buf[64];
  for (uint32_t i = 0; i < kNames; ++i) {
    std::snprintf(buf, sizeof buf, "Module%02u::Component%05u", i % 97, i);
    names.emplace_back(buf);
  }
  return names;
}

struct Rows {
  std::vector<uint64_t> ids;
  std::vector<uint32_t> first, second;  // indexes into the names
};

Rows make_rows(uint64_t n) {
  std::mt19937_64 rng(1);
  Rows r;
  r.ids.reserve(n);
  r.first.reserve(n);
  r.second.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    r.ids.push_back(i + 1);
    r.first.push_back(uint32_t(rng() % kNames));
    r.second.push_back(uint32_t(rng() % kNames));
  }
  return r;
}

void put_name(VType::MemorySink& sink, const std::string& s) {
  sink.put_uint16(uint16_t(s.size() + 1));
  sink.put_bytes(uint32_t(s.size() + 1), s.c_str());
}

// The dump as the server sends it: transaction number, then the one table.
std::unique_ptr<VType::DynamicMemoryBuffer> make_dump(const Rows& r,
                                                      const std::vector<std::string>& names) {
  auto buffer = std::make_unique<VType::DynamicMemoryBuffer>(1 << 20);
  VType::MemorySink sink(buffer.get(), false);
  sink.put_uint64(777);
  sink.put_begin();
  sink.put_uint32(uint32_t(r.ids.size()));
  for (size_t i = 0; i < r.ids.size(); ++i) {
    sink.put_uint64(r.ids[i]);
    put_name(sink, names[r.first[i]]);
    put_name(sink, names[r.second[i]]);
  }
  sink.put_end();
  return buffer;
}

// Seconds spent reading the dump and rebuilding the indexes, of the last load.
double last_read_seconds = 0;
double last_rebuild_seconds = 0;

bool load_replica(VTESInternal::DB::CacheSchema& schema, VType::MemoryBuffer& dump) {
  VType::MemorySource source(&dump, false);
  VTES::Writer w(schema.database());
  w.notify_before_reload(true);
  bool ok = false;
  last_read_seconds = seconds([&] { ok = VTES::read_database_dump(schema.database(), source); });
  last_rebuild_seconds = seconds([&] { w.notify_reloaded(true); });
  return ok;
}

// One change of the writer workload, in both forms.
struct Op {
  uint32_t kind;
  uint64_t id;
  uint32_t first, second;          // the new row (insert, update) or the erased row
  uint32_t old_first, old_second;  // update: the row before
};

std::vector<Op> make_ops(const Rows& r, uint64_t transactions) {
  std::mt19937_64 rng(2);
  std::vector<uint64_t> live = r.ids;
  std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>> rows;
  rows.reserve(r.ids.size() * 2);
  for (size_t i = 0; i < r.ids.size(); ++i) rows[r.ids[i]] = {r.first[i], r.second[i]};
  uint64_t next_id = r.ids.size() + 1;
  std::vector<Op> ops;
  ops.reserve(transactions * kChangesPerTransaction);
  for (uint64_t k = 0; k < transactions * kChangesPerTransaction; ++k) {
    uint32_t kind = uint32_t(rng() % 3);
    if (live.empty()) kind = VTES::kInsertChange;
    uint32_t a = uint32_t(rng() % kNames), b = uint32_t(rng() % kNames);
    if (kind == VTES::kInsertChange) {
      uint64_t id = next_id++;
      live.push_back(id);
      rows[id] = {a, b};
      ops.push_back({kind, id, a, b, 0, 0});
    } else {
      size_t at = rng() % live.size();
      uint64_t id = live[at];
      auto old = rows[id];
      if (kind == VTES::kEraseChange) {
        live[at] = live.back();
        live.pop_back();
        rows.erase(id);
        ops.push_back({kind, id, old.first, old.second, 0, 0});
      } else {
        rows[id] = {a, b};
        ops.push_back({kind, id, a, b, old.first, old.second});
      }
    }
  }
  return ops;
}

double run_replica_writer(VTESInternal::DB::CacheSchema& schema, const std::vector<Op>& ops,
                          const std::vector<VBase::InternedName>& names) {
  uint64_t failed = 0;
  double t = seconds([&] {
    for (size_t k = 0; k < ops.size(); k += kChangesPerTransaction) {
      VTES::Writer w(schema.database());
      for (size_t j = k; j < k + kChangesPerTransaction && j < ops.size(); ++j) {
        const Op& op = ops[j];
        auto change = std::make_unique<VTES::Change<Inherits>>(
            0, op.kind, op.id, Inherits{names[op.first], names[op.second]});
        if (op.kind == VTES::kUpdateChange)
          change->old_row = Inherits{names[op.old_first], names[op.old_second]};
        if (w.add_change(std::move(change), true, false) != VTES::Writer::kApplied) ++failed;
      }
      w.commit(true, false);
    }
  });
  if (failed != 0)
    std::fprintf(stderr, "replica writer: %llu changes failed\n", (unsigned long long)failed);
  return t;
}

double walk_replica(VTESInternal::DB::CacheSchema& schema) {
  return seconds([&] {
    VTES::ReadGuard hold(schema.database());
    uint64_t n = 0;
    size_t bytes = 0;
    for (auto c = schema.cache()->_pair_idx.cursor_all(); !c->at_end(); c->next()) {
      Inherits row = c->get();
      bytes += row.first.length() + row.second.length();
      ++n;
    }
    keep(n);
    keep(bytes);
  });
}

#ifdef VT_HAVE_SQLITE
void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sql, err ? err : "?");
    sqlite3_free(err);
    std::exit(1);
  }
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sql, sqlite3_errmsg(db));
    std::exit(1);
  }
  return s;
}

void bind_name(sqlite3_stmt* s, int col, const std::string& name) {
  sqlite3_bind_text(s, col, name.data(), int(name.size()), SQLITE_STATIC);
}

// The rows in one transaction; the indexes are built after the rows, which is the
// fastest way to bulk-load SQLite.
sqlite3* load_sqlite(const Rows& r, const std::vector<std::string>& names) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  exec(db,
       "CREATE TABLE inherits(id INTEGER PRIMARY KEY, first TEXT NOT NULL, second TEXT NOT NULL)");
  exec(db, "BEGIN");
  sqlite3_stmt* ins = prepare(db, "INSERT INTO inherits(id, first, second) VALUES(?, ?, ?)");
  for (size_t i = 0; i < r.ids.size(); ++i) {
    sqlite3_bind_int64(ins, 1, int64_t(r.ids[i]));
    bind_name(ins, 2, names[r.first[i]]);
    bind_name(ins, 3, names[r.second[i]]);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  exec(db, "CREATE INDEX pair_idx ON inherits(first, second)");
  exec(db, "CREATE INDEX inv_idx ON inherits(second)");
  exec(db, "COMMIT");
  return db;
}

double run_sqlite_writer(sqlite3* db, const std::vector<Op>& ops,
                         const std::vector<std::string>& names) {
  sqlite3_stmt* begin = prepare(db, "BEGIN");
  sqlite3_stmt* commit = prepare(db, "COMMIT");
  sqlite3_stmt* ins = prepare(db, "INSERT INTO inherits(id, first, second) VALUES(?, ?, ?)");
  sqlite3_stmt* del = prepare(db, "DELETE FROM inherits WHERE id = ?");
  sqlite3_stmt* upd = prepare(db, "UPDATE inherits SET first = ?, second = ? WHERE id = ?");
  uint64_t failed = 0;
  auto step = [&](sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) ++failed;
    sqlite3_reset(s);
  };
  double t = seconds([&] {
    for (size_t k = 0; k < ops.size(); k += kChangesPerTransaction) {
      step(begin);
      for (size_t j = k; j < k + kChangesPerTransaction && j < ops.size(); ++j) {
        const Op& op = ops[j];
        switch (op.kind) {
          case VTES::kInsertChange:
            sqlite3_bind_int64(ins, 1, int64_t(op.id));
            bind_name(ins, 2, names[op.first]);
            bind_name(ins, 3, names[op.second]);
            step(ins);
            break;
          case VTES::kEraseChange:
            sqlite3_bind_int64(del, 1, int64_t(op.id));
            step(del);
            break;
          default:
            bind_name(upd, 1, names[op.first]);
            bind_name(upd, 2, names[op.second]);
            sqlite3_bind_int64(upd, 3, int64_t(op.id));
            step(upd);
        }
      }
      step(commit);
    }
  });
  for (sqlite3_stmt* s : {begin, commit, ins, del, upd}) sqlite3_finalize(s);
  if (failed != 0)
    std::fprintf(stderr, "sqlite writer: %llu statements failed\n", (unsigned long long)failed);
  return t;
}

double walk_sqlite(sqlite3* db) {
  sqlite3_stmt* s = prepare(
      db, "SELECT id, first, second FROM inherits INDEXED BY pair_idx ORDER BY first, second");
  double t = seconds([&] {
    uint64_t n = 0;
    size_t bytes = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      keep(sqlite3_column_int64(s, 0));
      bytes += size_t(sqlite3_column_bytes(s, 1)) + size_t(sqlite3_column_bytes(s, 2));
      ++n;
    }
    keep(n);
    keep(bytes);
  });
  sqlite3_finalize(s);
  return t;
}
#endif

// Kilobytes of the "VmHWM" (peak) or "VmRSS" (current) line of /proc/self/status.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

// Child mode: build one side from its input and report "<peak> <steady>" in kB above
// the baseline taken once the input exists. Peak memory is per process, hence a child
// per side.
int memory_child(const char* side, uint64_t n) {
  std::vector<std::string> names = make_names();
  Rows rows = make_rows(n);
  std::unique_ptr<VType::DynamicMemoryBuffer> dump;
  bool replica = std::strcmp(side, "replica") == 0;
  if (replica) dump = make_dump(rows, names);
  long base = status_kb("VmRSS");
  // Touch the baseline's peak up to here so the later peak counts only the database.
  long base_peak = status_kb("VmHWM");
  if (base_peak > base) base = base_peak;
  long steady = 0;
  if (replica) {
    auto schema = std::make_unique<VTESInternal::DB::CacheSchema>();
    load_replica(*schema, *dump);
    steady = status_kb("VmRSS");
    keep(schema);
    std::fprintf(stderr, "%ld %ld\n", status_kb("VmHWM") - base, steady - base);
    std::_Exit(0);
  }
#ifdef VT_HAVE_SQLITE
  sqlite3* db = load_sqlite(rows, names);
  steady = status_kb("VmRSS");
  keep(db);
  std::fprintf(stderr, "%ld %ld\n", status_kb("VmHWM") - base, steady - base);
  std::_Exit(0);
#else
  return 1;
#endif
}

bool measure_child(const char* side, uint64_t n, long& peak, long& steady) {
  auto child =
      port::Subprocess::start({port::executable_path(), "--memory-child", side, std::to_string(n)});
  if (!child) return false;
  auto status = child->wait_exit(300);
  if (!status || *status != 0) return false;
  return std::sscanf(child->stderr_text().c_str(), "%ld %ld", &peak, &steady) == 2;
}

void ratio(const char* what, double ours, double theirs, const char* goal) {
  std::printf("ratio %s sqlite/replica = %.2f (%s)\n", what, theirs / ours, goal);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--memory-child") == 0)
    return memory_child(argv[2], std::strtoull(argv[3], nullptr, 10));

  const uint64_t n = quick() ? 100'000 : 1'000'000;
  const uint64_t transactions = quick() ? 10'000 : 100'000;
  std::printf("tes_bench: %llu rows over %u names, %llu transactions of %d changes\n",
              (unsigned long long)n, kNames, (unsigned long long)transactions,
              kChangesPerTransaction);

  std::vector<std::string> names = make_names();
  std::vector<VBase::InternedName> interned;
  for (const auto& s : names) interned.push_back(VBase::intern(s));
  Rows rows = make_rows(n);
  auto dump = make_dump(rows, names);
  std::vector<Op> ops = make_ops(rows, transactions);

  auto schema = std::make_unique<VTESInternal::DB::CacheSchema>();
  double load_ours = seconds([&] { load_replica(*schema, *dump); });
  std::printf(
      "load    replica %.3f s (read %.3f s, indexes %.3f s; %llu rows, %llu + %llu index "
      "entries)\n",
      load_ours, last_read_seconds, last_rebuild_seconds,
      (unsigned long long)schema->cache()->inherits.row_count(),
      (unsigned long long)schema->cache()->_pair_idx.size(),
      (unsigned long long)schema->cache()->_inv_idx.size());
  double walk_ours = walk_replica(*schema);
  double writer_ours = run_replica_writer(*schema, ops, interned);
  std::printf("writer  replica %.3f s (%.2f us per transaction)\n", writer_ours,
              writer_ours * 1e6 / double(transactions));
  std::printf("walk    replica %.3f s\n", walk_ours);
  schema.reset();

#ifdef VT_HAVE_SQLITE
  sqlite3* db = nullptr;
  double load_theirs = seconds([&] { db = load_sqlite(rows, names); });
  std::printf("load    sqlite  %.3f s\n", load_theirs);
  double walk_theirs = walk_sqlite(db);
  double writer_theirs = run_sqlite_writer(db, ops, names);
  std::printf("writer  sqlite  %.3f s (%.2f us per transaction)\n", writer_theirs,
              writer_theirs * 1e6 / double(transactions));
  std::printf("walk    sqlite  %.3f s\n", walk_theirs);
  sqlite3_close(db);

  ratio("load", load_ours, load_theirs, "goal >= 3");
  ratio("writer", writer_ours, writer_theirs, "goal >= 3");
  ratio("walk", walk_ours, walk_theirs, "report");

  long peak_ours = 0, steady_ours = 0, peak_theirs = 0, steady_theirs = 0;
  if (measure_child("replica", n, peak_ours, steady_ours) &&
      measure_child("sqlite", n, peak_theirs, steady_theirs)) {
    std::printf("memory  replica peak %ld kB, after load %ld kB\n", peak_ours, steady_ours);
    std::printf("memory  sqlite  peak %ld kB, after load %ld kB\n", peak_theirs, steady_theirs);
    std::printf("ratio memory replica/sqlite = %.2f (goal <= 1)\n",
                double(peak_ours) / double(peak_theirs));
  } else {
    std::printf("memory  could not be measured in child processes\n");
  }
#else
  std::printf("SQLite not available: replica figures only\n");
#endif
  return 0;
}
