// Replica database against SQLite in memory holding the same rows with the same two
// indexes, each workload side by side in one run.
//
// SQLite is set up as a skilled user would set it up for an in-memory, read-mostly
// replica: journal_mode=OFF, synchronous=OFF, secure_delete=OFF, exclusive locking,
// statements prepared once, one transaction per batch, indexes built
// after the load. Two SQLite schemas run beside the replica:
//   text  rows (id, first TEXT, second TEXT), indexes on (first, second) and (second);
//   ids   names interned into a names table, rows (id, first INTEGER, second INTEGER)
//         holding name ids, indexes on (first, second) and (second) over the ids; this
//         is what the replica is (interned names, indexes ordered by identity). SQLite
//         is handed the name ids ready-made; the replica reads names as text and interns
//         them.
//
// Workloads:
//   load     read a database dump of N Inherits rows over 10,000 distinct names and
//            rebuild both indexes, vs inserting the rows in one transaction and then
//            building the indexes (goal against ids: at least 5x faster)
//   writer   T transactions of 10 mixed insert/erase/update changes through Writer
//            (with notification, as received transactions are applied), vs the same
//            changes, one transaction each (goal against ids: at least 5x faster)
//   walk     a full walk of the (first, second) index returning every row (report)
//   scaling  microseconds per writer transaction at 10k, 100k and 1M rows, over T
//            transactions each (fewer would weigh the first splits of the leaves that
//            a dump load packs full, a one-off cost, more than the writer's steady one)
//            (goal: 1M at most 2x 10k)
//   memory   peak resident memory of loading each side, and resident memory after the
//            writer's T transactions, each in a fresh process that builds the same
//            inputs first and then resets its peak (goal against ids: no more, after
//            the load and after the writer); the replica's bytes per row by part
//
// Every timed run checks its result: the row count, and after each load and each
// writer run a walk of both indexes on every side whose count and checksum must match
// the rows expected (and, for the replica, the content checksum its store keeps must be
// that of its rows). A failed check ends the program with exit status 1.
// N = 1,000,000 and T = 100,000; VT_BENCH_QUICK=1 uses N = 100,000 and T = 10,000 and
// scales to 100k rows only.
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "vornhalt/port/executable_path.h"
#include "vornhalt/tes/database_dump.h"
#include "vornhalt/tes/internal/db_schema.h"
#include "vornhalt/tes/read_guard.h"
#include "vornhalt/tes/row_digest.h"
#include "vornhalt/tes/writer.h"
#include "vornhalt/testing/subprocess.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

#ifdef VT_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace {

using bench::keep;
using bench::quick;
using bench::seconds;

using VTESInternal::Inherits;

constexpr uint32_t kNames = 10'000;
constexpr int kChangesPerTransaction = 10;

int failures = 0;

void fail(const char* what) {
  std::fprintf(stderr, "tes_bench: CHECK FAILED: %s\n", what);
  ++failures;
}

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

// A row as the bench sees it: names by their number in make_names().
struct Pair {
  uint32_t first = 0, second = 0;
};

struct Rows {
  std::vector<uint64_t> ids;
  std::vector<Pair> pairs;
};

Rows make_rows(uint64_t n) {
  std::mt19937_64 rng(1);
  Rows r;
  r.ids.reserve(n);
  r.pairs.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    r.ids.push_back(i + 1);
    uint32_t a = uint32_t(rng() % kNames);
    uint32_t b = uint32_t(rng() % kNames);
    r.pairs.push_back({a, b});
  }
  return r;
}

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// What a walk of either index must see: the number of entries and an order-free
// checksum of (id, first, second) over them; `ids` is the checksum of the ids alone,
// which the timed walks compute.
struct Expect {
  uint64_t count = 0;
  uint64_t sum = 0;
  uint64_t ids = 0;
  void add(uint64_t id, Pair p) {
    ++count;
    sum += mix(id ^ mix((uint64_t{p.first} << 32) | p.second));
    ids += mix(id);
  }
  friend bool operator==(const Expect&, const Expect&) = default;
};

Expect expect_of(const Rows& r) {
  Expect e;
  for (size_t i = 0; i < r.ids.size(); ++i) e.add(r.ids[i], r.pairs[i]);
  return e;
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
    put_name(sink, names[r.pairs[i].first]);
    put_name(sink, names[r.pairs[i].second]);
  }
  sink.put_end();
  return buffer;
}

// One change of the writer workload.
struct Op {
  uint32_t kind;
  uint64_t id;
  Pair row;  // the new row (insert, update) or the erased row
  Pair old;  // update: the row before
};

// The changes, and the rows they leave (for the checks). Rows are kept by id in one
// array (ids are dense), so that what this takes is given back to the system when it
// ends rather than left in the heap for the side measured next to reuse.
std::vector<Op> make_ops(const Rows& r, uint64_t transactions, Rows& after) {
  std::mt19937_64 rng(2);
  std::vector<uint64_t> live = r.ids;
  uint64_t next_id = r.ids.size() + 1;
  const uint64_t changes = transactions * kChangesPerTransaction;
  std::vector<Pair> rows(next_id + changes);
  std::vector<bool> present(next_id + changes);
  for (size_t i = 0; i < r.ids.size(); ++i) {
    rows[r.ids[i]] = r.pairs[i];
    present[r.ids[i]] = true;
  }
  std::vector<Op> ops;
  ops.reserve(changes);
  for (uint64_t k = 0; k < changes; ++k) {
    uint32_t kind = uint32_t(rng() % 3);
    if (live.empty()) kind = VTES::kInsertChange;
    Pair p{uint32_t(rng() % kNames), uint32_t(rng() % kNames)};
    if (kind == VTES::kInsertChange) {
      uint64_t id = next_id++;
      live.push_back(id);
      rows[id] = p;
      present[id] = true;
      ops.push_back({kind, id, p, {}});
    } else {
      size_t at = rng() % live.size();
      uint64_t id = live[at];
      Pair old = rows[id];
      if (kind == VTES::kEraseChange) {
        live[at] = live.back();
        live.pop_back();
        present[id] = false;
        ops.push_back({kind, id, old, {}});
      } else {
        rows[id] = p;
        ops.push_back({kind, id, p, old});
      }
    }
  }
  after = Rows();
  after.ids.reserve(live.size());
  after.pairs.reserve(live.size());
  for (uint64_t id = 0; id < rows.size(); ++id) {
    if (!present[id]) continue;
    after.ids.push_back(id);
    after.pairs.push_back(rows[id]);
  }
  return ops;
}

// ---- the replica ----

struct Replica {
  explicit Replica(const std::vector<VBase::InternedName>& interned) : names(interned) {
    for (uint32_t i = 0; i < names.size(); ++i) number[names[i].identity()] = i;
  }

  const std::vector<VBase::InternedName>& names;
  std::unordered_map<uint32_t, uint32_t> number;  // for the checks only
  std::unique_ptr<VTESInternal::DB::CacheSchema> schema =
      std::make_unique<VTESInternal::DB::CacheSchema>();
  double read_seconds = 0, rebuild_seconds = 0;

  VTESInternal::DB::CacheImpl& cache() const { return *schema->cache(); }

  bool load(VType::MemoryBuffer& dump) {
    VType::MemorySource source(&dump, false);
    VTES::Writer w(schema->database());
    w.notify_before_reload(true);
    bool ok = false;
    read_seconds = seconds([&] {
      // The writer's lock once more: to the lock analysis the lambda is a function of its own.
      VThread::ScopedReadWriteLock again(schema->database().lock(), VThread::kExclusive);
      ok = VTES::read_database_dump(schema->database(), source);
    });
    rebuild_seconds = seconds([&] { w.notify_reloaded(true); });
    return ok;
  }

  uint64_t writer(const std::vector<Op>& ops) {
    uint64_t failed = 0;
    for (size_t k = 0; k < ops.size(); k += kChangesPerTransaction) {
      VTES::Writer w(schema->database());
      // As the stream handler applies a received transaction: decoded whole, then added.
      std::vector<std::unique_ptr<VTES::BaseChange>> changes;
      changes.reserve(kChangesPerTransaction);
      for (size_t j = k; j < k + kChangesPerTransaction && j < ops.size(); ++j) {
        const Op& op = ops[j];
        auto change = std::make_unique<VTES::Change<Inherits>>(
            0, op.kind, op.id, Inherits{names[op.row.first], names[op.row.second]});
        if (op.kind == VTES::kUpdateChange)
          change->old_row = Inherits{names[op.old.first], names[op.old.second]};
        changes.push_back(std::move(change));
      }
      failed += changes.size() - w.add_changes(changes, true, false).applied;
      w.commit(true, false);
    }
    return failed;
  }

  // The timed walk: every row through the (first, second) index.
  Expect walk() const {
    VTES::ReadGuard hold(schema->database());
    Expect e;
    size_t bytes = 0;
    for (auto c = cache()._pair_idx.cursor_all(); !c->at_end(); c->next()) {
      Inherits row = c->get();
      bytes += row.first.length() + row.second.length();
      ++e.count;
      e.ids += mix(c->id());
    }
    keep(bytes);
    return e;
  }

  // Both indexes walked in full, each checked for its order.
  void verify(const Expect& want, const char* when) const {
    VTES::ReadGuard hold(schema->database());
    if (cache().inherits.row_count() != want.count) fail(when);
    Expect pair, inv;
    bool ordered = true;
    Inherits last;
    bool first = true;
    for (auto c = cache()._pair_idx.cursor_all(); !c->at_end(); c->next()) {
      Inherits row = c->get();
      if (!first && std::tie(row.first, row.second) < std::tie(last.first, last.second))
        ordered = false;
      last = row;
      first = false;
      pair.add(c->id(), {number.at(row.first.identity()), number.at(row.second.identity())});
    }
    first = true;
    for (auto c = cache()._inv_idx.cursor_all(); !c->at_end(); c->next()) {
      Inherits row = c->get();
      if (!first && row.second < last.second) ordered = false;
      last = row;
      first = false;
      inv.add(c->id(), {number.at(row.first.identity()), number.at(row.second.identity())});
    }
    if (!ordered || !(pair == want) || !(inv == want)) fail(when);
    // The content checksum the store keeps is that of the rows it holds.
    uint64_t fresh = 0;
    cache().store.for_each(
        [&](uint64_t id, const Inherits& row) { fresh += VTES::row_digest(id, row); });
    if (fresh != cache().store.checksum()) fail(when);
  }
};

void print_bytes_per_row(const Replica& r, const char* when) {
  const auto& c = r.cache();
  const double rows_n = double(c.inherits.row_count());
  std::printf("bytes per row %s: row store %.1f, _pair_idx %.1f, _inv_idx %.1f\n", when,
              double(c.store.memory_bytes()) / rows_n, double(c._pair_idx.memory_bytes()) / rows_n,
              double(c._inv_idx.memory_bytes()) / rows_n);
}

// ---- SQLite ----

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

struct SqliteSide {
  SqliteSide(bool ids, const std::vector<std::string>& n) : by_id(ids), names(n) {
    for (uint32_t i = 0; i < names.size(); ++i) number[names[i]] = i;
    sqlite3_open(":memory:", &db);
    exec(db, "PRAGMA journal_mode=OFF");
    exec(db, "PRAGMA synchronous=OFF");
    exec(db, "PRAGMA secure_delete=OFF");
    exec(db, "PRAGMA locking_mode=EXCLUSIVE");
    if (by_id) {
      exec(db, "CREATE TABLE names(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE)");
      exec(db,
           "CREATE TABLE inherits(id INTEGER PRIMARY KEY, first INTEGER NOT NULL, "
           "second INTEGER NOT NULL)");
    } else {
      exec(db,
           "CREATE TABLE inherits(id INTEGER PRIMARY KEY, first TEXT NOT NULL, "
           "second TEXT NOT NULL)");
    }
    begin = prepare(db, "BEGIN");
    commit = prepare(db, "COMMIT");
    ins = prepare(db, "INSERT INTO inherits(id, first, second) VALUES(?, ?, ?)");
    del = prepare(db, "DELETE FROM inherits WHERE id = ?");
    upd = prepare(db, "UPDATE inherits SET first = ?, second = ? WHERE id = ?");
  }
  ~SqliteSide() {
    for (sqlite3_stmt* s : {begin, commit, ins, del, upd}) sqlite3_finalize(s);
    sqlite3_close(db);
  }
  SqliteSide(const SqliteSide&) = delete;
  SqliteSide& operator=(const SqliteSide&) = delete;

  const char* label() const { return by_id ? "sqlite ids " : "sqlite text"; }

  void bind_name(sqlite3_stmt* s, int col, uint32_t name) {
    if (by_id) {
      sqlite3_bind_int64(s, col, int64_t(name) + 1);
    } else {
      sqlite3_bind_text(s, col, names[name].data(), int(names[name].size()), SQLITE_STATIC);
    }
  }

  bool step(sqlite3_stmt* s) {
    bool ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    return ok;
  }

  bool load(const Rows& r) {
    bool ok = step(begin);
    if (by_id) {
      sqlite3_stmt* name = prepare(db, "INSERT INTO names(id, name) VALUES(?, ?)");
      for (uint32_t i = 0; i < names.size(); ++i) {
        sqlite3_bind_int64(name, 1, int64_t(i) + 1);
        sqlite3_bind_text(name, 2, names[i].data(), int(names[i].size()), SQLITE_STATIC);
        ok = step(name) && ok;
      }
      sqlite3_finalize(name);
    }
    for (size_t i = 0; i < r.ids.size(); ++i) {
      sqlite3_bind_int64(ins, 1, int64_t(r.ids[i]));
      bind_name(ins, 2, r.pairs[i].first);
      bind_name(ins, 3, r.pairs[i].second);
      ok = step(ins) && ok;
    }
    exec(db, "CREATE INDEX pair_idx ON inherits(first, second)");
    exec(db, "CREATE INDEX inv_idx ON inherits(second)");
    return step(commit) && ok;
  }

  uint64_t writer(const std::vector<Op>& ops) {
    uint64_t failed = 0;
    for (size_t k = 0; k < ops.size(); k += kChangesPerTransaction) {
      if (!step(begin)) ++failed;
      for (size_t j = k; j < k + kChangesPerTransaction && j < ops.size(); ++j) {
        const Op& op = ops[j];
        sqlite3_stmt* s = upd;
        switch (op.kind) {
          case VTES::kInsertChange:
            s = ins;
            sqlite3_bind_int64(ins, 1, int64_t(op.id));
            bind_name(ins, 2, op.row.first);
            bind_name(ins, 3, op.row.second);
            break;
          case VTES::kEraseChange:
            s = del;
            sqlite3_bind_int64(del, 1, int64_t(op.id));
            break;
          default:
            bind_name(upd, 1, op.row.first);
            bind_name(upd, 2, op.row.second);
            sqlite3_bind_int64(upd, 3, int64_t(op.id));
        }
        if (!step(s) || sqlite3_changes(db) != 1) ++failed;
      }
      if (!step(commit)) ++failed;
    }
    return failed;
  }

  uint32_t name_of(sqlite3_stmt* s, int col) {
    if (by_id) return uint32_t(sqlite3_column_int64(s, col) - 1);
    auto text = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    auto it = number.find(std::string(text, size_t(sqlite3_column_bytes(s, col))));
    return it == number.end() ? ~0u : it->second;
  }

  const char* walk_sql(bool pair) const {
    return pair ? "SELECT id, first, second FROM inherits INDEXED BY pair_idx ORDER BY first, "
                  "second"
                : "SELECT id, first, second FROM inherits INDEXED BY inv_idx ORDER BY second";
  }

  Expect walk() {
    sqlite3_stmt* s = prepare(db, walk_sql(true));
    Expect e;
    size_t bytes = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      e.ids += mix(uint64_t(sqlite3_column_int64(s, 0)));
      if (by_id) {
        bytes += size_t(sqlite3_column_int64(s, 1) + sqlite3_column_int64(s, 2));
      } else {
        bytes += size_t(sqlite3_column_bytes(s, 1)) + size_t(sqlite3_column_bytes(s, 2));
      }
      ++e.count;
    }
    sqlite3_finalize(s);
    keep(bytes);
    return e;
  }

  void verify(const Expect& want, const char* when) {
    for (bool pair : {true, false}) {
      sqlite3_stmt* s = prepare(db, walk_sql(pair));
      Expect e;
      while (sqlite3_step(s) == SQLITE_ROW)
        e.add(uint64_t(sqlite3_column_int64(s, 0)), {name_of(s, 1), name_of(s, 2)});
      sqlite3_finalize(s);
      if (!(e == want)) fail(when);
    }
    sqlite3_stmt* s = prepare(db, "SELECT count(*) FROM inherits");
    if (sqlite3_step(s) != SQLITE_ROW || uint64_t(sqlite3_column_int64(s, 0)) != want.count)
      fail(when);
    sqlite3_finalize(s);
  }

  bool by_id;
  const std::vector<std::string>& names;
  std::unordered_map<std::string, uint32_t> number;  // for the checks only
  sqlite3* db = nullptr;
  sqlite3_stmt *begin, *commit, *ins, *del, *upd;
};
#endif

// ---- memory ----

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

// Starts the peak over from the current resident size ("5" to clear_refs). Returns the
// baseline in kB: the current size, or the old peak if the reset is refused.
long reset_peak() {
  {
    std::ofstream out("/proc/self/clear_refs");
    out << "5\n";
  }
  long rss = status_kb("VmRSS");
  long peak = status_kb("VmHWM");
  return std::max(rss, peak);
}

// Child mode: builds the same inputs whatever the side, resets the peak, loads one
// side, then applies the writer's transactions, and reports "<peak of the load> <after
// load> <after the writer> <names>" in kB above the baseline (names: what interning the
// names took, for the replica).
int memory_child(const std::string& side, uint64_t n, uint64_t transactions) {
  std::vector<std::string> names = make_names();
  Rows rows = make_rows(n);
  std::unique_ptr<VType::DynamicMemoryBuffer> dump = make_dump(rows, names);
  Rows after;
  std::vector<Op> ops = make_ops(rows, transactions, after);
  // What building the inputs freed goes back to the system, so that neither side is
  // measured reusing it.
  malloc_trim(0);
  const long base = reset_peak();
  long names_kb = 0;
  auto report = [&](long peak, long steady) {
    std::fprintf(stderr, "%ld %ld %ld %ld\n", peak - base, steady - base, status_kb("VmRSS") - base,
                 names_kb);
    std::_Exit(0);
  };
  if (side == "replica") {
    std::vector<VBase::InternedName> interned;
    interned.reserve(names.size());
    for (const auto& s : names) interned.push_back(VBase::intern(s));
    names_kb = status_kb("VmRSS") - base;
    auto r = std::make_unique<Replica>(interned);
    if (!r->load(*dump) || r->cache().inherits.row_count() != n) return 1;
    const long peak = status_kb("VmHWM"), steady = status_kb("VmRSS");
    if (r->writer(ops) != 0 || r->cache().inherits.row_count() != after.ids.size()) return 1;
    keep(r);
    report(peak, steady);
  }
#ifdef VT_HAVE_SQLITE
  auto db = std::make_unique<SqliteSide>(side == "sqlite-ids", names);
  if (!db->load(rows)) return 1;
  const long peak = status_kb("VmHWM"), steady = status_kb("VmRSS");
  if (db->writer(ops) != 0) return 1;
  keep(db);
  report(peak, steady);
#endif
  return 1;
}

struct Memory {
  long peak = 0, steady = 0, written = 0, names = 0;
};

bool measure_child(const char* side, uint64_t n, uint64_t transactions, Memory& m) {
  auto child = port::Subprocess::start({port::executable_path(), "--memory-child", side,
                                        std::to_string(n), std::to_string(transactions)});
  if (!child) return false;
  auto status = child->wait_exit(300);
  if (!status || *status != 0) return false;
  return std::sscanf(child->stderr_text().c_str(), "%ld %ld %ld %ld", &m.peak, &m.steady,
                     &m.written, &m.names) == 4;
}

void ratio(const char* what, const char* anchor, double ours, double theirs, const char* goal) {
  std::printf("ratio %s %s/replica = %.2f (%s)\n", what, anchor, theirs / ours, goal);
}

// Microseconds per transaction at n rows, for the scaling figure.
double writer_us_at(uint64_t n, uint64_t transactions,
                    const std::vector<VBase::InternedName>& interned,
                    const std::vector<std::string>& names) {
  Rows rows = make_rows(n);
  auto dump = make_dump(rows, names);
  Rows after;
  std::vector<Op> ops = make_ops(rows, transactions, after);
  Replica r(interned);
  if (!r.load(*dump)) fail("scaling load");
  uint64_t failed = 0;
  double t = seconds([&] { failed = r.writer(ops); });
  if (failed != 0) fail("scaling writer");
  r.verify(expect_of(after), "scaling writer result");
  return t * 1e6 / double(transactions);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--memory-child") == 0)
    return memory_child(argv[2], std::strtoull(argv[3], nullptr, 10),
                        std::strtoull(argv[4], nullptr, 10));
  if (argc == 3 && std::strcmp(argv[1], "--writer-at") == 0) {
    // The scaling figure at one size only, for profiling.
    std::vector<std::string> names = make_names();
    std::vector<VBase::InternedName> interned;
    for (const auto& s : names) interned.push_back(VBase::intern(s));
    std::printf("%.2f us per transaction\n",
                writer_us_at(std::strtoull(argv[2], nullptr, 10), 100'000, interned, names));
    return failures != 0 ? 1 : 0;
  }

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
  Rows after;
  std::vector<Op> ops = make_ops(rows, transactions, after);
  const Expect loaded = expect_of(rows);
  const Expect final_rows = expect_of(after);

  double load_ours = 0, writer_ours = 0, walk_ours = 0;
  {
    Replica r(interned);
    bool ok = false;
    load_ours = seconds([&] { ok = r.load(*dump); });
    if (!ok) fail("replica load");
    r.verify(loaded, "replica load result");
    std::printf("load    replica     %.3f s (read %.3f s, indexes %.3f s)\n", load_ours,
                r.read_seconds, r.rebuild_seconds);
    print_bytes_per_row(r, "after the load");
    Expect walked;
    walk_ours = seconds([&] { walked = r.walk(); });
    if (walked.count != loaded.count || walked.ids != loaded.ids) fail("replica walk");
    uint64_t failed = 0;
    writer_ours = seconds([&] { failed = r.writer(ops); });
    if (failed != 0) fail("replica writer");
    r.verify(final_rows, "replica writer result");
    std::printf("writer  replica     %.3f s (%.2f us per transaction)\n", writer_ours,
                writer_ours * 1e6 / double(transactions));
    std::printf("walk    replica     %.3f s\n", walk_ours);
    print_bytes_per_row(r, "after the writer");
  }

#ifdef VT_HAVE_SQLITE
  for (bool by_id : {false, true}) {
    SqliteSide s(by_id, names);
    bool ok = false;
    double load_theirs = seconds([&] { ok = s.load(rows); });
    if (!ok) fail("sqlite load");
    s.verify(loaded, "sqlite load result");
    Expect walked;
    double walk_theirs = seconds([&] { walked = s.walk(); });
    if (walked.count != loaded.count || walked.ids != loaded.ids) fail("sqlite walk");
    uint64_t failed = 0;
    double writer_theirs = seconds([&] { failed = s.writer(ops); });
    if (failed != 0) fail("sqlite writer");
    s.verify(final_rows, "sqlite writer result");
    std::printf("load    %s %.3f s\n", s.label(), load_theirs);
    std::printf("writer  %s %.3f s (%.2f us per transaction)\n", s.label(), writer_theirs,
                writer_theirs * 1e6 / double(transactions));
    std::printf("walk    %s %.3f s\n", s.label(), walk_theirs);
    const char* anchor = by_id ? "sqlite_ids" : "sqlite_text";
    ratio("load", anchor, load_ours, load_theirs, by_id ? "goal >= 5" : "report");
    ratio("writer", anchor, writer_ours, writer_theirs, by_id ? "goal >= 5" : "report");
    ratio("walk", anchor, walk_ours, walk_theirs, "report");
  }
#else
  std::printf("SQLite not available: replica figures only\n");
#endif

  // Scaling of the writer with the number of rows.
  {
    const uint64_t scale_tx = transactions;
    std::vector<uint64_t> sizes = {10'000, 100'000};
    if (!quick()) sizes.push_back(1'000'000);
    std::vector<double> us;
    for (uint64_t rows_n : sizes) {
      us.push_back(writer_us_at(rows_n, scale_tx, interned, names));
      std::printf("scaling writer at %7llu rows: %.2f us per transaction\n",
                  (unsigned long long)rows_n, us.back());
    }
    std::printf("ratio writer us per transaction %lluk/10k rows = %.2f (goal <= 2 at 1M)\n",
                (unsigned long long)(sizes.back() / 1000), us.back() / us.front());
  }

  Memory ours;
  if (measure_child("replica", n, transactions, ours)) {
    std::printf(
        "memory  replica     peak %ld kB, after load %ld kB, after the writer %ld kB (interned "
        "names %ld kB)\n",
        ours.peak, ours.steady, ours.written, ours.names);
#ifdef VT_HAVE_SQLITE
    for (const char* side : {"sqlite-text", "sqlite-ids"}) {
      Memory theirs;
      if (!measure_child(side, n, transactions, theirs)) {
        fail("memory child");
        continue;
      }
      std::printf("memory  %-11s peak %ld kB, after load %ld kB, after the writer %ld kB\n", side,
                  theirs.peak, theirs.steady, theirs.written);
      const char* goal = std::strcmp(side, "sqlite-ids") == 0 ? "goal <= 1" : "report";
      std::printf("ratio memory peak replica/%s = %.2f (%s)\n", side,
                  double(ours.peak) / double(theirs.peak), goal);
      std::printf("ratio memory after the writer replica/%s = %.2f (%s)\n", side,
                  double(ours.written) / double(theirs.written), goal);
    }
#endif
  } else {
    fail("memory child");
  }
  if (failures != 0) {
    std::fprintf(stderr, "tes_bench: %d checks failed\n", failures);
    return 1;
  }
  return 0;
}
