// Costs of the threading layer, side by side with the standard library.
//
//   mutex_uncontended  lock+unlock of a Mutex vs std::mutex, one thread (goal: no slower)
//   mutex_contended    4 threads sharing one lock with a tiny critical section (report)
//   thread_current     Thread::current() vs a plain thread_local read (goal: within 1.5x)
//
// Each figure is the best of several runs. VT_BENCH_QUICK=1 shortens every run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/thread.h"

namespace {

using bench::best_ns_per_op;
using bench::clobber;
using bench::Clock;
using bench::quick;

template <class M>
void lock_unlock(M& m, long ops) {
  for (long i = 0; i < ops; ++i) {
    m.lock();
    clobber();
    m.unlock();
  }
}

// Total wall time per operation with `threads` threads each doing ops lock/unlock pairs
// around an increment of shared data.
template <class M>
double contended_ns_per_op(int runs, long ops, int threads) {
  return best_ns_per_op(runs, ops, [threads](long n) {
    M m;
    long shared = 0;
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        for (long i = 0; i < n / threads; ++i) {
          m.lock();
          ++shared;
          clobber();
          m.unlock();
        }
      });
    }
    go.store(true, std::memory_order_release);
    for (auto& t : pool) t.join();
    if (shared != n / threads * threads) std::abort();
  });
}

thread_local VThread::Thread* plain_tls = nullptr;

void print_ratio(const char* what, double project_ns, double anchor_ns, const char* goal) {
  // Speed ratio: above 1 the project is faster.
  std::printf("ratio %s = %.2f%s\n", what, anchor_ns / project_ns, goal);
}

}  // namespace

int main() {
  const bool q = quick();
  const int runs = q ? 3 : 7;
  const long ops = q ? 5'000'000 : 50'000'000;

  VThread::Mutex vm;
  std::mutex sm;
  VThread::BaseMutex& vb = vm;
  const double v_ns = best_ns_per_op(runs, ops, [&](long n) { lock_unlock(vm, n); });
  const double s_ns = best_ns_per_op(runs, ops, [&](long n) { lock_unlock(sm, n); });
  const double b_ns = best_ns_per_op(runs, ops, [&](long n) { lock_unlock(vb, n); });
  std::printf("mutex_uncontended: Mutex %.2f ns, through BaseMutex& %.2f ns, std::mutex %.2f ns\n",
              v_ns, b_ns, s_ns);
  print_ratio("Mutex/std::mutex (uncontended speed)", v_ns, s_ns, " (goal >= 1.0)");
  print_ratio("BaseMutex&/std::mutex (uncontended speed)", b_ns, s_ns, " (report)");

  const long cops = q ? 2'000'000 : 20'000'000;
  const int cruns = q ? 2 : 5;
  const double vc_ns = contended_ns_per_op<VThread::Mutex>(cruns, cops, 4);
  const double sc_ns = contended_ns_per_op<std::mutex>(cruns, cops, 4);
  std::printf("mutex_contended (4 threads): Mutex %.2f ns/op, std::mutex %.2f ns/op\n", vc_ns,
              sc_ns);
  print_ratio("Mutex/std::mutex (4 threads, speed)", vc_ns, sc_ns, " (report)");

  plain_tls = &VThread::Thread::current();
  uintptr_t sink = 0;
  const double c_ns = best_ns_per_op(runs, ops, [&](long n) {
    for (long i = 0; i < n; ++i) {
      sink += reinterpret_cast<uintptr_t>(&VThread::Thread::current());
      clobber();
    }
  });
  const double t_ns = best_ns_per_op(runs, ops, [&](long n) {
    for (long i = 0; i < n; ++i) {
      sink += reinterpret_cast<uintptr_t>(plain_tls);
      clobber();
    }
  });
  std::printf("thread_current: Thread::current() %.3f ns, thread_local read %.3f ns (%lu)\n", c_ns,
              t_ns, static_cast<unsigned long>(sink & 1));
  print_ratio("Thread::current()/thread_local (speed)", c_ns, t_ns, " (goal >= 0.67)");
  return 0;
}
