// The database client following the peer's transaction stream on the real path: the
// peer (finder responder and database service, a child process) commits transactions
// of 10 changes at a steady rate ("stream" on its control port) and multicasts them
// with its reliable-multicast sender over loopback; this process's VTES::Client (the
// network transport: finder, authenticated requests, SRM receiver) applies them while a
// reader thread walks _pair_idx continuously, one read guard per walk.
//
// Each step offers a rate for a while and samples the lag (the service's transaction
// number minus the replica's, the replica read first) every 10 ms: its largest value,
// the value when the stream ends, and how long the replica then takes to catch up. The
// committed rate is the service's (its transactions over the time from its first commit
// to its last), the applied rate the replica's (those transactions over the time from
// the stream's start until the replica applied the last of them). The replica keeps up
// when it applied at 97% or more of the committed rate, so the lag stayed bounded, and
// no resynchronisation (a dump reload) happened; the sender keeps up when it committed
// 97% or more of what its schedule asked for. Each step also prints the reader's walks
// per second and its longest read hold, and the longest pause between two of the
// replica's commits.
//
// 1. 10,000 transactions per second against the peer with its default settings.
// 2. The ceiling: the offered rate rises by 10,000 per second, step by step, until the
//    replica falls behind or the sender cannot keep the rate. When the sender's pacing
//    (srm_packet_rate) is what stops it, the peer is started again unpaced and the
//    steps go on, so that the replica's own limit shows.
// The service's table is held near 20,000 rows (10,000 generated, the stream's own
// window of 10,000), so the reader's walks stay the same length throughout.
//
// After each peer's run the replica's rows must equal the service's; the benchmark fails
// (exit status 1) when they do not. Timings are printed, never asserted. Runs only in the
// private network namespace (scripts/netns.sh). VT_BENCH_QUICK=1: short steps, at most
// three of them beside the 10,000 per second one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "vornhalt/peer/db_control.h"
#include "vornhalt/port/net_host.h"
#include "vornhalt/tes/client.h"
#include "vornhalt/tes/internal/db_schema.h"
#include "vornhalt/tes/observers.h"
#include "vornhalt/tes/read_guard.h"
#include "vornhalt/testing/subprocess.h"
#include "vornhalt/thread/time.h"

namespace {

constexpr int kChanges = 10;
constexpr uint64_t kRows = 10000;
constexpr uint64_t kWindow = 10000;
constexpr double kSample = 0.01;  // seconds between lag samples
constexpr double kStep = 10000;   // the ceiling's steps, in transactions per second

// A number of the peer's "stream status" answer, after its name; nullopt when absent.
std::optional<uint64_t> field(const std::string& status, const std::string& name) {
  std::istringstream words(status);
  std::string word;
  while (words >> word) {
    uint64_t value = 0;
    if (word == name && words >> value) return value;
  }
  return std::nullopt;
}

// Counts the replica's reloads (a resynchronisation reads a dump) and notes when it
// last committed a transaction.
class Watch : public VTES::ReloadObserver, public VTES::TransactionObserver {
 public:
  void after_reload(uint64_t) override { reloads.fetch_add(1); }
  void committed(uint64_t) override {
    const auto now = bench::Clock::now();
    const auto gap = now - last_commit.load();
    if (gap > longest_gap.load()) longest_gap.store(gap);
    last_commit.store(now);
  }
  std::atomic<int> reloads{0};
  std::atomic<bench::Clock::time_point> last_commit{};
  std::atomic<bench::Clock::duration> longest_gap{};  // between commits, reset per step
};

// The peer and a replica following it, with the reader walking the replica.
class Run {
 public:
  // `paced`: the sender keeps its default packet rate; otherwise it is unpaced.
  bool start(bool paced) {
    std::vector<std::string> argv = {
        "/bin/sh",          "-c",         "exec \"$0\" \"$@\" >/dev/null",     bench::peer_path(),
        "finder_responder", "db_service", "--db_rows=" + std::to_string(kRows)};
    if (!paced) argv.push_back("--srm_packet_rate=0");
    peer_ = port::Subprocess::start(argv);
    if (peer_ == nullptr ||
        !peer_->read_stderr_until(
            [](std::string_view t) { return t.find("platform_peer: ready") != t.npos; }, 30)) {
      std::printf("the platform peer (%s) did not start\n", bench::peer_path().c_str());
      return false;
    }
    replica_.database().add_reload_observer(&watch_);
    replica_.database().add_transaction_observer(&watch_);
    client_ = std::make_unique<VTES::Client>(replica_.database(), "VTESInternal%DB",
                                             VTES::make_transport("VTESInternal%DB"));
    if (!client_->sync()) return false;
    reader_ = std::thread([this] { walk(); });
    return true;
  }

  // Stops the reader and the client; true when the replica equalled the service.
  bool finish() {
    if (finished_) return same_;
    finished_ = true;
    bool& same = same_;
    if (client_ != nullptr) {
      db_control("stream stop");
      std::string server, replica;
      same = VPeer::wait_in_step(replica_, 20, &server, &replica);
      if (!same)
        std::printf("REPLICA DIFFERS: replica %s, service %s\n", replica.c_str(), server.c_str());
    }
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
    client_.reset();
    replica_.database().remove_transaction_observer(&watch_);
    replica_.database().remove_reload_observer(&watch_);
    if (peer_ != nullptr) {
      peer_->terminate();
      peer_->wait_exit(10);
    }
    return same;
  }

  ~Run() { finish(); }

  struct Step {
    double offered = 0;    // transactions per second
    double committed = 0;  // per second, from the service's first commit to its last
    // Per second, from the stream's start until the replica applied the last of them.
    double applied = 0;
    // Of the samples: the median, the 99th percentile, the largest, and the last one
    // (when the stream ended).
    uint64_t median_lag = 0, p99_lag = 0, max_lag = 0, end_lag = 0;
    double catch_up = 0;  // seconds from the stream's end until the lag was 0
    int resyncs = 0;
    double walks = 0;         // reader walks per second
    double longest_walk = 0;  // seconds one walk held its read guard, at most
    double longest_gap = 0;   // seconds between two of the replica's commits, at most
    bool sender_kept_up = false;
    bool replica_kept_up = false;
  };

  std::optional<Step> step(double rate, double seconds) {
    Step s;
    s.offered = rate;
    const uint64_t first = replica_number();
    const int reloads = watch_.reloads.load();
    const long walks = walks_.load();
    longest_walk_.store({});
    std::ostringstream command;
    command << "stream " << rate << " " << kChanges << " " << seconds << " " << kWindow;
    const auto start = bench::Clock::now();
    watch_.last_commit.store(start);  // nothing commits between the steps
    watch_.longest_gap.store({});
    if (const std::string answer = db_control(command.str()); answer != "ok") {
      std::printf("\"%s\" -> \"%s\"\n", command.str().c_str(), answer.c_str());
      return std::nullopt;
    }
    uint64_t committed = 0, server = 0, replica = 0;
    double stream_seconds = 0;
    std::vector<uint64_t> lags;
    for (;;) {
      VThread::sleep(VThread::from_seconds(kSample));
      replica = replica_number();
      const std::string status = db_control("stream status");
      const auto t = field(status, "transaction");
      const auto c = field(status, "committed");
      const auto r = field(status, "running");
      if (!t || !c || !r) {
        std::printf("\"stream status\" -> \"%s\"\n", status.c_str());
        return std::nullopt;
      }
      server = *t;
      committed = *c;
      lags.push_back(server > replica ? server - replica : 0);
      if (*r == 0) {
        std::istringstream in(status.substr(status.find(" seconds ") + 9));
        in >> stream_seconds;
        break;
      }
      if (bench::seconds_since(start) > seconds + 10) {
        std::printf("the stream did not end in time\n");
        return std::nullopt;
      }
    }
    s.end_lag = lags.back();
    std::sort(lags.begin(), lags.end());
    s.median_lag = lags[lags.size() / 2];
    s.p99_lag = lags[std::min(lags.size() - 1, lags.size() * 99 / 100)];
    s.max_lag = lags.back();
    s.committed = static_cast<double>(committed) / std::max(stream_seconds, 1e-6);
    const auto end = bench::Clock::now();
    while ((replica = replica_number()) < server && bench::seconds_since(end) < 10)
      VThread::sleep(VThread::from_seconds(0.001));
    s.catch_up = bench::seconds_since(end);
    const double applying =
        std::chrono::duration<double>(watch_.last_commit.load() - start).count();
    s.applied = static_cast<double>(replica - first) / std::max(applying, 1e-6);
    s.walks = static_cast<double>(walks_.load() - walks) / bench::seconds_since(start);
    s.longest_gap = std::chrono::duration<double>(watch_.longest_gap.load()).count();
    s.longest_walk = std::chrono::duration<double>(longest_walk_.load()).count();
    s.resyncs = watch_.reloads.load() - reloads;
    s.sender_kept_up = static_cast<double>(committed) >= 0.97 * rate * seconds;
    // The replica applied what was committed at (nearly) the rate it was committed, with
    // nothing lost on the way that a dump had to mend.
    s.replica_kept_up = s.resyncs == 0 && replica >= server && s.applied >= 0.97 * s.committed;
    return s;
  }

 private:
  static std::string db_control(const std::string& command) { return VPeer::db_control(command); }

  uint64_t replica_number() {
    VTES::ReadGuard guard(replica_.database());
    return replica_.database().locked_transaction_number();
  }

  void walk() {
    while (!stop_.load()) {
      bench::Clock::time_point began;
      {
        VTES::ReadGuard guard(replica_.database());
        began = bench::Clock::now();
        long n = 0;
        for (auto c = replica_.cache()->_pair_idx.cursor_all(); !c->at_end(); c->next()) ++n;
        bench::keep(n);
      }
      const auto took = bench::Clock::now() - began;
      if (took > longest_walk_.load()) longest_walk_.store(took);
      walks_.fetch_add(1);
    }
  }

  std::unique_ptr<port::Subprocess> peer_;
  VTESInternal::DB::CacheSchema replica_;
  Watch watch_;
  std::unique_ptr<VTES::Client> client_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<long> walks_{0};
  std::atomic<bench::Clock::duration> longest_walk_{};
  bool finished_ = false;
  bool same_ = false;
};

void print(const char* what, const Run::Step& s) {
  std::printf(
      "%-8s offered %7.0f tx/s x %d changes: committed %7.0f tx/s, applied %7.0f tx/s, "
      "ratio applied/offered = %.3f; lag median %llu p99 %llu max %llu final %llu, caught up in "
      "%.3f s, resyncs %d; reader walks %.0f/s (longest %.2f ms), longest gap between "
      "commits %.1f ms; replica %s, sender %s\n",
      what, s.offered, kChanges, s.committed, s.applied, s.applied / s.offered,
      static_cast<unsigned long long>(s.median_lag), static_cast<unsigned long long>(s.p99_lag),
      static_cast<unsigned long long>(s.max_lag), static_cast<unsigned long long>(s.end_lag),
      s.catch_up, s.resyncs, s.walks, s.longest_walk * 1e3, s.longest_gap * 1e3,
      s.replica_kept_up ? "kept up" : "FELL BEHIND",
      s.sender_kept_up ? "kept the rate" : "BEHIND its schedule");
}

}  // namespace

int main() {
  port::require_only_loopback("db_stream_bench");
  const bool quick = bench::quick();
  const double main_seconds = quick ? 0.4 : 5;
  const double step_seconds = quick ? 0.2 : 2;
  bool ok = true;

  std::optional<Run> run;
  run.emplace();
  if (!run->start(true)) return 1;
  const std::optional<Run::Step> at_10k = run->step(10000, main_seconds);
  if (!at_10k) {
    std::printf("the stream did not run\n");
    return 1;
  }
  print("10k/s", *at_10k);
  std::printf(
      "replica keeps up with the 10,000 tx/s stream: %s (lag median %llu p99 %llu max %llu "
      "transactions, final %llu)\n",
      at_10k->replica_kept_up && at_10k->sender_kept_up ? "yes" : "NO",
      static_cast<unsigned long long>(at_10k->median_lag),
      static_cast<unsigned long long>(at_10k->p99_lag),
      static_cast<unsigned long long>(at_10k->max_lag),
      static_cast<unsigned long long>(at_10k->end_lag));

  // The ceiling, up to the peer's bound on the rate.
  double rate = 10000;
  double kept = at_10k->replica_kept_up && at_10k->sender_kept_up ? rate : 0;
  double best = at_10k->replica_kept_up ? at_10k->applied : 0;  // applied while keeping up
  bool paced = true;
  std::string limit = "none up to the peer's bound of 1,000,000 tx/s";
  for (int steps = 0; steps < (quick ? 3 : 40) && rate + kStep <= 1e6; ++steps) {
    rate += kStep;
    const std::optional<Run::Step> s = run->step(rate, step_seconds);
    if (!s) {
      std::printf("the stream did not run\n");
      return 1;
    }
    print(paced ? "paced" : "unpaced", *s);
    char text[256];
    if (!s->replica_kept_up) {
      std::snprintf(text, sizeof text,
                    "the replica fell behind at %.0f tx/s offered (%.0f committed, %.0f applied)",
                    s->offered, s->committed, s->applied);
      limit = text;
      break;
    }
    best = std::max(best, s->applied);
    if (!s->sender_kept_up) {
      if (!paced) {
        std::snprintf(text, sizeof text,
                      "the unpaced sender's own, %.0f tx/s committed of %.0f offered, all of it "
                      "applied",
                      s->committed, s->offered);
        limit = text;
        break;
      }
      // The sender's pacing stops it: the same rate again, unpaced.
      std::printf(
          "the sender's pacing (srm_packet_rate) holds the stream to %.0f tx/s; starting the "
          "peer again unpaced\n",
          s->committed);
      ok = run->finish() && ok;
      run.emplace();
      paced = false;
      if (!run->start(false)) return 1;
      rate -= kStep;
      continue;
    }
    kept = rate;
  }
  if (quick && limit[0] == 'n') limit = "none within the quick steps";
  ok = run->finish() && ok;
  std::printf(
      "ceiling: apply rate %.0f tx/s (ratio ceiling/10,000 = %.2f); kept up with %.0f tx/s "
      "offered; limit: %s\n",
      best, best / 10000, kept, limit.c_str());
  std::printf("replica rows equal the service's after each run: %s\n", ok ? "yes" : "NO");
  return ok ? 0 : 1;
}
