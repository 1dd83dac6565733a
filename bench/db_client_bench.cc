// The database client against the peer's database service, joined in memory.
//
// 1. Synchronisation of a fresh replica with 10,000, 100,000 and 1,000,000 inheritance
//    rows: the whole sync (group reply, dump, reload), and its parts: building the dump
//    on the service side, reading it into the tables and rebuilding both indexes. The
//    goal is under 2 s for 1,000,000 rows; the ratio to it is printed. (The finder's
//    passive phase and the handshake need the network and are not part of this run.)
// 2. Following the stream: transactions of 10 changes each applied as fast as they can
//    be, while a reader walks _pair_idx under read guards; the apply rate ceiling is
//    printed beside the 10,000 transactions per second it must sustain.
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "vornhalt/auth/random.h"
#include "vornhalt/peer/db_service.h"
#include "vornhalt/peer/memory_loop.h"
#include "vornhalt/tes/client.h"
#include "vornhalt/tes/database_dump.h"
#include "vornhalt/tes/internal/db_schema.h"
#include "vornhalt/tes/read_guard.h"
#include "vornhalt/tes/writer.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_source.h"

namespace {

VAuth::SecureBuffer random_key() {
  VAuth::SecureBuffer key(16);
  VAuth::random_bytes(key.data(), 16);
  return key;
}

struct Setup {
  explicit Setup(uint64_t rows) {
    VPeer::DbServiceOptions options;
    options.generated_rows = rows;
    service = std::make_unique<VPeer::DbService>(options, key, *loop);
    loop->service = service.get();
    client = std::make_unique<VTES::Client>(replica.database(), "VTESInternal%DB",
                                            std::unique_ptr<VTES::ClientTransport>(loop));
  }
  ~Setup() { client.reset(); }
  VAuth::SecureBuffer key = random_key();
  VPeer::Loop* loop = new VPeer::Loop(key);
  std::unique_ptr<VPeer::DbService> service;
  VTESInternal::DB::CacheSchema replica;
  std::unique_ptr<VTES::Client> client;
};

void sync_run(uint64_t rows) {
  Setup s(rows);
  // The parts, measured on their own.
  std::optional<VPeer::Bytes> dump;
  const double build = bench::seconds([&] {
    VType::DynamicMemoryBuffer none(4);
    VType::MemorySource empty(&none, false);
    dump = s.service->handle(VTES::kGetDumpOperation, empty, VPeer::kReadPermission);
  });
  double read = 0, index = 0;
  {
    VTESInternal::DB::CacheSchema scratch;
    VType::ExternalMemoryBuffer buffer(static_cast<uint32_t>(dump->size()), dump->data(),
                                       static_cast<uint32_t>(dump->size()), false);
    VType::MemorySource source(&buffer, false);
    VTES::Writer w(scratch.database());
    w.notify_before_reload(true);
    read = bench::seconds([&] {
      // The writer's lock once more: to the lock analysis the lambda is a function of its own.
      VThread::ScopedReadWriteLock again(scratch.database().lock(), VThread::kExclusive);
      VTES::read_database_dump(scratch.database(), source);
    });
    index = bench::seconds([&] { w.notify_reloaded(true); });
  }
  // The whole synchronisation.
  const double total = bench::seconds([&] { s.client->sync(); });
  std::printf(
      "sync %8llu rows: %7.3f s total (dump %.1f MB: build %.3f s, read %.3f s, index rebuild "
      "%.3f s); goal 2 s for 1M rows, scaled ratio %.2f\n",
      static_cast<unsigned long long>(rows), total, static_cast<double>(dump->size()) / 1e6, build,
      read, index, total / (2.0 * static_cast<double>(rows) / 1e6));
}

bool stream_run(int transactions, bool with_reader) {
  Setup s(10000);
  s.client->sync();
  s.loop->pump(*s.client);
  for (int t = 0; t < transactions; ++t) s.service->control("commit 1 10");
  std::atomic<bool> stop{false};
  std::atomic<long> walks{0};
  std::thread reader;
  if (with_reader) {
    reader = std::thread([&] {
      while (!stop.load()) {
        VTES::ReadGuard guard(s.replica.database());
        long n = 0;
        for (auto c = s.replica.cache()->_pair_idx.cursor_all(); !c->at_end(); c->next()) ++n;
        bench::keep(n);
        walks.fetch_add(1);
      }
    });
  }
  const double took = bench::seconds([&] { s.loop->pump(*s.client); });
  stop.store(true);
  if (reader.joinable()) reader.join();
  const bool in_step =
      s.replica.database().locked_transaction_number() == s.service->transaction_number();
  const double rate = transactions / took;
  std::printf(
      "stream %d tx x 10 changes%s: %.3f s, %.0f tx/s (%.2f x the 10,000 tx/s stream)%s%s\n",
      transactions, with_reader ? " with a reader walking _pair_idx" : "", took, rate,
      rate / 10000.0, in_step ? "" : "  NOT IN STEP",
      with_reader ? (" walks " + std::to_string(walks.load())).c_str() : "");
  return in_step;
}

}  // namespace

int main() {
  const bool quick = bench::quick();
  for (uint64_t rows :
       quick ? std::vector<uint64_t>{1000, 10000} : std::vector<uint64_t>{10000, 100000, 1000000})
    sync_run(rows);
  const int transactions = quick ? 500 : 10000;
  // A replica that fell out of step is a wrong result, whatever the time.
  const bool ok = stream_run(transactions, false) && stream_run(transactions, true);
  return ok ? 0 : 1;
}
