// The service finder and Ids.
//
// Workloads:
//   find      ServiceFinder::find of a service that the platform peer (its finder
//             responder, started as a child process) answers on loopback, with the
//             default finder parameters; a fresh search each time (invalidate(true)).
//             Reported beside its floor, the listening phase every search starts with
//             (finder_backoff_interval, 10 ms by default): the ratio find / floor.
//             The socket's wait counts whole milliseconds, so the listening phase may
//             end up to a millisecond early and the ratio fall just below 1.
//   unique    Id::unique, per call (the generator's lock around its counter).
//   id_text   the 27-digit text form of an Id, per call.
// Nothing is asserted; VT_BENCH_QUICK=1 shortens the run. Runs inside the private
// network namespace only.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "vornhalt/config/parameters.h"
#include "vornhalt/io/finder/id.h"
#include "vornhalt/port/executable_path.h"
#include "vornhalt/port/net_host.h"
#include "vornhalt/service/service_finder.h"
#include "vornhalt/testing/subprocess.h"

namespace {

constexpr const char* kService = "VTESInternal%DB";

void bench_find(bool quick) {
  // The peer prints a line per request on its standard output; keep it out of the report.
  auto peer = port::Subprocess::start({"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/null",
                                       bench::peer_path(), "finder_responder",
                                       std::string("--finder_services=") + kService + "=49990"});
  if (peer == nullptr ||
      !peer->read_stderr_until(
          [](std::string_view t) { return t.find("platform_peer: ready") != t.npos; }, 10)) {
    std::printf("find: the platform peer did not start (%s); skipped\n",
                bench::peer_path().c_str());
    return;
  }
  VService::ServiceFinder finder(kService, false);
  const int searches = quick ? 10 : 100;
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < searches; ++i) {
    finder.invalidate(true);
    VIO::InetAddress out;
    bool found = false;
    ms.push_back(1e3 * bench::seconds([&] { found = finder.find(out); }));
    failed += !found;
  }
  std::sort(ms.begin(), ms.end());
  const double floor_ms = 1e3 * VConfig::params::finder_backoff_interval.get();
  const double median = ms[ms.size() / 2];
  std::printf("find      median %8.3f ms  best %8.3f ms  (%d searches, %d failed)\n", median,
              ms.front(), searches, failed);
  std::printf("floor     listening phase %8.3f ms  ratio find/floor %.3f\n", floor_ms,
              median / floor_ms);
}

}  // namespace

int main() {
  port::require_only_loopback("finder_bench");
  const bool quick = bench::quick();
  bench_find(quick);

  const long calls = quick ? 100000 : 2000000;
  const int runs = quick ? 3 : 5;
  VIO::Id::unique();  // the generator's creation is not part of the figure
  const double unique_ns = bench::best_ns_per_op(runs, calls, [](long n) {
    for (long i = 0; i < n; ++i) bench::keep(VIO::Id::unique());
  });
  const VIO::Id id = VIO::Id::unique();
  const double text_ns = bench::best_ns_per_op(runs, calls, [&](long n) {
    for (long i = 0; i < n; ++i) {
      bench::clobber();
      bench::keep(VIO::id_text(id));
    }
  });
  std::printf("unique    %8.1f ns per call\n", unique_ns);
  std::printf("id_text   %8.1f ns per call\n", text_ns);
  return 0;
}
