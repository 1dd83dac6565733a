// Costs of parameters and of the read/write lock, side by side with their plain anchors.
//
//   parameter_read   reading a resolved parameter vs reading a plain global (goal: within 1.5x)
//   rwlock_read      uncontended read_lock/read_unlock vs std::shared_mutex
//                    lock_shared/unlock_shared (goal: at least 0.8x its speed)
//   rwlock_mixed     4 readers and 1 writer on one lock, both kinds (goal: at least 0.8x
//                    std::shared_mutex's throughput)
//   lock_hooks       what the lock-order reports add to a Mutex lock+unlock while checking
//                    is off (goal: under 1 ns)
//
// Each figure is the best of several runs. VT_BENCH_QUICK=1 shortens every run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "vornhalt/config/parameter.h"
#include "vornhalt/port/sync.h"
#include "vornhalt/thread/lock_order.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/rwlock.h"

namespace {

using bench::best_ns_per_op;
using bench::clobber;
using bench::Clock;
using bench::quick;

void print_ratio(const char* what, double project_ns, double anchor_ns, const char* goal) {
  // Speed ratio: above 1 the project is faster.
  std::printf("ratio %s = %.2f%s\n", what, anchor_ns / project_ns, goal);
}

constinit VConfig::IntParameter bench_parameter{"config_bench_parameter", 5};
int32_t plain_global = 5;

// Wall time per operation with `readers` threads reading and one thread writing, each
// doing its share of ops around a read or an increment of shared data.
template <class ReadLock, class ReadUnlock, class WriteLock, class WriteUnlock>
double mixed_ns_per_op(int runs, long ops, int readers, ReadLock rl, ReadUnlock ru, WriteLock wl,
                       WriteUnlock wu) {
  return best_ns_per_op(runs, ops, [&](long n) {
    long shared = 0;
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    const long per_thread = n / (readers + 1);
    for (int t = 0; t < readers; ++t) {
      pool.emplace_back([&] {
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        long seen = 0;
        for (long i = 0; i < per_thread; ++i) {
          rl();
          seen += shared;
          clobber();
          ru();
        }
        if (seen < 0) std::abort();
      });
    }
    pool.emplace_back([&] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (long i = 0; i < per_thread; ++i) {
        wl();
        ++shared;
        clobber();
        wu();
      }
    });
    go.store(true, std::memory_order_release);
    for (auto& t : pool) t.join();
    if (shared != per_thread) std::abort();
  });
}

}  // namespace

int main() {
  const bool q = quick();
  const int runs = q ? 3 : 7;
  const long ops = q ? 5'000'000 : 50'000'000;

  // parameter_read
  bench_parameter.get();  // resolve (found nowhere: keeps the default)
  long sink = 0;
  const double p_ns = best_ns_per_op(runs, ops, [&](long n) {
    for (long i = 0; i < n; ++i) {
      sink += bench_parameter.get();
      clobber();
    }
  });
  const double g_ns = best_ns_per_op(runs, ops, [&](long n) {
    for (long i = 0; i < n; ++i) {
      sink += plain_global;
      clobber();
    }
  });
  std::printf("parameter_read: resolved parameter %.3f ns, plain global %.3f ns (%ld)\n", p_ns,
              g_ns, sink & 1);
  print_ratio("parameter/global (speed)", p_ns, g_ns, " (goal >= 0.67)");

  // rwlock_read
  VThread::ReadWriteLock rw;
  std::shared_mutex sm;
  const double r_ns = best_ns_per_op(runs, ops, [&](long n) {
    for (long i = 0; i < n; ++i) {
      rw.read_lock();
      clobber();
      rw.read_unlock();
    }
  });
  const double s_ns = best_ns_per_op(runs, ops, [&](long n) {
    for (long i = 0; i < n; ++i) {
      sm.lock_shared();
      clobber();
      sm.unlock_shared();
    }
  });
  std::printf("rwlock_read: ReadWriteLock %.2f ns, std::shared_mutex %.2f ns\n", r_ns, s_ns);
  print_ratio("ReadWriteLock/std::shared_mutex (uncontended read, speed)", r_ns, s_ns,
              " (goal >= 0.8)");

  // rwlock_mixed
  const long mops = q ? 1'000'000 : 10'000'000;
  const int mruns = q ? 2 : 5;
  const double rm_ns = mixed_ns_per_op(
      mruns, mops, 4, [&]() NO_THREAD_SAFETY_ANALYSIS { rw.read_lock(); },
      [&]() NO_THREAD_SAFETY_ANALYSIS { rw.read_unlock(); },
      [&]() NO_THREAD_SAFETY_ANALYSIS { rw.write_lock(); },
      [&]() NO_THREAD_SAFETY_ANALYSIS { rw.write_unlock(); });
  const double sm_ns = mixed_ns_per_op(
      mruns, mops, 4, [&] { sm.lock_shared(); }, [&] { sm.unlock_shared(); }, [&] { sm.lock(); },
      [&] { sm.unlock(); });
  std::printf(
      "rwlock_mixed (4 readers, 1 writer): ReadWriteLock %.2f ns/op, std::shared_mutex "
      "%.2f ns/op\n",
      rm_ns, sm_ns);
  print_ratio("ReadWriteLock/std::shared_mutex (4 readers + 1 writer, speed)", rm_ns, sm_ns,
              " (goal >= 0.8)");

  // lock_hooks: the reports alone, and a Mutex against the bare lock it is built on.
  VThread::set_lock_debug_level(0);
  const int32_t id = VThread::next_lock_id();
  const double h_ns = best_ns_per_op(runs, ops, [&](long n) {
    for (long i = 0; i < n; ++i) {
      VThread::note_acquire(id, true, "Mut");
      clobber();
      VThread::note_release(id, true);
    }
  });
  const double e_ns = best_ns_per_op(runs, ops, [&](long n) {
    for (long i = 0; i < n; ++i) clobber();
  });
  VThread::Mutex m;
  port::Lock bare;
  const double m_ns = best_ns_per_op(runs, ops, [&](long n) {
    for (long i = 0; i < n; ++i) {
      m.lock();
      clobber();
      m.unlock();
    }
  });
  const double b_ns = best_ns_per_op(runs, ops, [&](long n) {
    for (long i = 0; i < n; ++i) {
      bare.lock();
      clobber();
      bare.unlock();
    }
  });
  std::printf(
      "lock_hooks: reports of one lock+unlock %.3f ns (empty loop %.3f ns); Mutex %.2f ns, "
      "bare lock %.2f ns\n",
      h_ns, e_ns, m_ns, b_ns);
  std::printf("hook cost per Mutex lock+unlock = %.3f ns (goal < 1 ns)\n",
              std::max(0.0, h_ns - e_ns));
  print_ratio("Mutex/bare lock (speed, hooks and call included)", m_ns, b_ns, " (report)");
  return 0;
}
