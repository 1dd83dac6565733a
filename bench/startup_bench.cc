// Start to synchronised: the example service from process start to its banner, against
// the peer's database service serving 10,000, 100,000 and 1,000,000 inheritance rows
// over loopback (quick mode: 1,000 and 10,000). The parts come from the moments the
// service's lines arrive on its standard error: start-up (the configuration server's
// map included) until the first attempt, the
// finder's search and the handshake until "Authenticated" (the finder's part ends with
// its "advert" line), the group and dump requests until the dump arrives, the reload
// until "Synchronised with server", and the rest until the banner. The goal for
// 1,000,000 rows is under 2 s; the ratio to it is printed. Run inside the private
// network namespace (scripts/test.sh does).
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "vornhalt/testing/subprocess.h"

namespace {

// Waits for `text` on the child's standard error; the seconds since `start` when it
// came, or nullopt.
std::optional<double> arrival(port::Subprocess& child, const std::string& text,
                              bench::Clock::time_point start) {
  if (!child.read_stderr_until(
          [&](std::string_view s) { return s.find(text) != std::string_view::npos; }, 120))
    return std::nullopt;
  return bench::seconds_since(start);
}

bool run(uint64_t rows) {
  // The configuration server hands out a map without settings; loopback carries far more
  // than the peer's default pacing of responses.
  auto peer = port::Subprocess::start(
      {VT_PLATFORM_PEER, "finder_responder", "config_server", "db_service",
       "--config_server_map=" VT_SOURCE_DIR "/config_example/empty_map.conf",
       "--db_rows=" + std::to_string(rows), "--server_bytes_per_second=400000000"});
  if (!peer ||
      !peer->read_stderr_until(
          [](std::string_view s) { return s.find("platform_peer: ready") != s.npos; }, 300)) {
    std::printf("peer did not start\n");
    return false;
  }
  const auto start = bench::Clock::now();
  auto service =
      port::Subprocess::start({VT_CONFIG_EXAMPLE, "a", "b"}, {{"VMONITOR", "tes_client:advert"}});
  if (!service) return false;
  const char* marks[] = {"Entering sync_attempt",          "Finder::receive received name",
                         "VTESInternal%DB: Authenticated", "Writing dump to database",
                         "Synchronised with server",       "EXAMPLE CONFIGURATION SERVICE"};
  double t[6] = {};
  for (int i = 0; i < 6; ++i) {
    std::optional<double> at = arrival(*service, marks[i], start);
    if (!at) {
      std::printf("%llu rows: no \"%s\"\n", static_cast<unsigned long long>(rows), marks[i]);
      return false;
    }
    t[i] = *at;
  }
  std::printf(
      "start to synchronised, %8llu rows: %.3f s (start-up %.3f, finder %.3f, handshake %.3f, "
      "group and dump %.3f, reload %.3f, to banner %.3f); goal 2 s for 1M rows, ratio %.2f\n",
      static_cast<unsigned long long>(rows), t[5], t[0], t[1] - t[0], t[2] - t[1], t[3] - t[2],
      t[4] - t[3], t[5] - t[4], t[5] / 2.0);
  service->kill();
  peer->terminate();
  peer->wait_exit(10);
  return true;
}

}  // namespace

int main() {
  const std::vector<uint64_t> sizes = bench::quick()
                                          ? std::vector<uint64_t>{1000, 10000}
                                          : std::vector<uint64_t>{10000, 100000, 1000000};
  for (uint64_t rows : sizes) {
    if (!run(rows)) return 1;
  }
  return 0;
}
