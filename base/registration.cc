/*
 * Collects inheritance pairs in one process-wide set and, on request, reconciles it with the
 * replica: pairs found in the replica's index are erased, and whatever remains goes out as a
 * single update. One lock covers both the set and the flag that records a finished assertion.
 */
#include "vornhalt/base/registration.h"

#include <iterator>
#include <memory>

#include "vornhalt/base/names/interned_name.h"
#include "vornhalt/tes/index.h"
#include "vornhalt/tes/internal/db_schema.h"
#include "vornhalt/tes/read_guard.h"
#include "vornhalt/thread/rwlock.h"
#include "vornhalt/thread/singleton.h"
#include "vornhalt/util/monitor.h"

namespace VBase {
namespace {

struct LocalPairs {
  VThread::ReadWriteLock lock;
  VTESInternal::PairSet pairs GUARDED_BY(lock);
  bool asserted GUARDED_BY(lock) = false;
};

constinit VThread::Singleton<LocalPairs> the_local_pairs;

LocalPairs& local_pairs() {
  return the_local_pairs.get([] { return std::make_unique<LocalPairs>(); });
}

void note(const char* text) {
  VUtil::Monitor& log = VUtil::channels::inheritance();
  if (VUtil::MonitorLine line{log}) line << text;
}

}  // namespace

void add_local_pair(std::string_view derived, std::string_view base) {
  LocalPairs& local = local_pairs();
  VThread::ScopedReadWriteLock hold(local.lock, VThread::kExclusive);
  local.pairs.insert({intern(derived), intern(base)});
}

bool local_pairs_asserted() {
  LocalPairs& local = local_pairs();
  VThread::ScopedReadWriteLock hold(local.lock, VThread::kShared);
  return local.asserted;
}

void assert_local_pairs() {
  note("client: global assertion of local inheritance pairs");
  LocalPairs& local = local_pairs();
  VThread::ScopedReadWriteLock hold(local.lock, VThread::kExclusive);
  note("client: checking local inheritance pairs against global cache");
  // The first use of the schema in the process connects the replica, so other threads that add or
  // query pairs wait for that too.
  VTESInternal::DB::CacheSchema& schema = VTESInternal::DB::schema();
  VTESInternal::DB::CacheImpl& cache = *schema.cache();
  {
    // The guard lasts for this block only and is released before assert_inheritance sends
    // anything.
    VTES::ReadGuard guard(cache.database);
    for (auto cursor = cache._pair_idx.cursor_all(); !cursor->at_end(); cursor->next()) {
      const VTESInternal::Inherits row = cursor->get();
      // Erasing a pair that was not declared changes nothing. Local {A/VBase::Object, C/B} against
      // cached {A/VBase::Object, B/A} leaves {C/B} to send.
      local.pairs.erase({row.first, row.second});
    }
  }
  if (!local.pairs.empty()) {
    note("client: inserting uncached inheritance assertions");
    if (schema.assert_inheritance(local.pairs)) {
      note("client: uncached inheritance assertions inserted successfully");
      local.pairs.clear();
    } else {
      note("client: fatal error -- inheritance cycle detected");
      // Ends the process, so the flag below stays unset after a refusal.
      VUtil::channels::fatal() << "attempted update by inheritance database client would "
                               << "have created cycles in the global inheritance graph"
                               << VUtil::end_fatal;
    }
  } else {
    note("client: local inheritance assertions are already cached");
  }
  local.asserted = true;
}

}  // namespace VBase
