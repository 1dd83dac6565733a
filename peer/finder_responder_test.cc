#include "vornhalt/peer/finder_responder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vornhalt/io/finder/finder.h"
#include "vornhalt/io/finder/finder_packet.h"
#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/peer/service.h"
#include "vornhalt/service/service_finder.h"
#include "vornhalt/testing/loopback_guard_gtest.h"
#include "vornhalt/testing/subprocess.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"

namespace VPeer {
namespace {

// test ports: 42301-42320 (scripts/check-test-ports.sh)

using VIO::InetAddress;
using VIO::ipv4;
using VIO::net_port;
using VThread::from_seconds;
using VThread::now;
using VThread::Time;

constexpr uint32_t kGroup = ipv4(239, 195, 255, 255);
constexpr uint32_t kLoopback = ipv4(127, 0, 0, 1);

double seconds_since(Time start) { return VThread::to_seconds(now() - start); }

// The responder on a thread of its own, on the finder group at `port`, serving "svc"
// at port 7000 under the prefix "pfx".
class RunningResponder {
 public:
  RunningResponder(uint16_t port, std::vector<std::pair<std::string, std::string>> options,
                   FaultSettings faults = {})
      : faults_(faults) {
    options_.set("finder_port", std::to_string(port));
    options_.set("platform_prefix", "pfx");
    options_.set("finder_services", "svc=7000,other=7001");
    for (const auto& [name, value] : options) options_.set(name, value);
    ctx_ = std::make_unique<PeerContext>(options_, faults_, out_);
    thread_ = std::thread([this] {
      status_ = run_finder_responder(*ctx_);
      ended_ = true;
    });
    // Slow under a loaded machine; a responder that cannot start ends at once.
    const Time give_up = now() + from_seconds(30);
    while (ctx_->ready_count() == 0 && !ended_ && now() < give_up)
      VThread::sleep(from_seconds(0.002));
  }
  ~RunningResponder() { stop(); }

  bool ready() const { return ctx_->ready_count() == 1; }

  // Stops the responder; its output is complete afterwards.
  const std::string& stop() {
    if (thread_.joinable()) {
      ctx_->request_stop();
      thread_.join();
      output_ = out_.str();
    }
    return output_;
  }

  // How many lines of the output begin with `start`.
  int lines(const std::string& start) {
    stop();
    int n = 0;
    std::istringstream in(output_);
    for (std::string line; std::getline(in, line);) n += line.rfind(start, 0) == 0;
    return n;
  }

  int status() const { return status_; }

 private:
  Options options_;
  FaultSettings faults_;
  std::ostringstream out_;
  std::unique_ptr<PeerContext> ctx_;
  std::thread thread_;
  int status_ = -1;
  std::atomic<bool> ended_{false};
  std::string output_;
};

// A search of 0.2 s cycles, three to a search, on the finder group at `port`.
VIO::FinderSettings settings(uint16_t port) {
  VIO::FinderSettings s;
  s.backoff_interval = from_seconds(0.01);
  s.timeout = from_seconds(0.6);
  s.retry_interval = from_seconds(0.2);
  s.group = InetAddress(kGroup, net_port(port));
  s.prefix = "pfx";
  s.min_ttl = 4;
  s.max_ttl = 16;
  return s;
}

TEST(FinderResponderTest, AnswersInTheFirstCycleAndTheAddressIsKept) {
  const uint16_t port = 42301;
  RunningResponder peer(port, {});
  ASSERT_TRUE(peer.ready());
  VIO::Finder finder(settings(port));
  VService::ServiceFinder svc("svc", false, finder);
  InetAddress out;
  const Time start = now();
  ASSERT_TRUE(svc.find(out));
  EXPECT_LT(seconds_since(start), 0.6);
  EXPECT_EQ(out, InetAddress(kLoopback, net_port(7000)));
  EXPECT_FALSE(svc.literal());
  // Found once: later calls ask nobody.
  ASSERT_TRUE(svc.find(out));
  EXPECT_EQ(peer.lines("finder: request for pfxsvc"), 1);
  EXPECT_EQ(peer.lines("finder: answered pfxsvc to 239.195.255.255:42301"), 1);
  EXPECT_EQ(peer.status(), 0);
}

// One table over the knobs that shape the answer: each search succeeds, in the cycle
// (told by the requests it sent) and with the address that the knob makes.
TEST(FinderResponderTest, KnobsShapeWhenAndWhatItAnswers) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> options;
    int requests;     // cycles the search needed
    double at_least;  // seconds it must take
  } cases[] = {
      // The first request goes unanswered: found in the second cycle.
      {"answer from the second request", {{"finder_answer_from", "2"}}, 2, 0.195},
      // A response for another name comes first and is skipped.
      {"other name first", {{"finder_first_answer_name", "pfxother"}}, 1, 0},
      // The answer to the first request arrives during the second cycle.
      {"late answer", {{"finder_answer_delay", "0.3"}}, 2, 0.3},
      // 0.0.0.0 in the response: the host is the sender's.
      {"advertise 0.0.0.0", {{"finder_advertise_any", "1"}}, 1, 0},
  };
  uint16_t port = 42302;
  for (const Case& c : cases) {
    RunningResponder peer(port, c.options);
    ASSERT_TRUE(peer.ready()) << c.what;
    VIO::Finder finder(settings(port));
    VService::ServiceFinder svc("svc", false, finder);
    InetAddress out;
    const Time start = now();
    ASSERT_TRUE(svc.find(out)) << c.what;
    EXPECT_GE(seconds_since(start), c.at_least) << c.what;
    EXPECT_EQ(out, InetAddress(kLoopback, net_port(7000))) << c.what;
    EXPECT_EQ(peer.lines("finder: request for pfxsvc"), c.requests) << c.what;
    ++port;
  }
}

TEST(FinderResponderTest, SilentResponderMeansNoAddressAfterTheTimeout) {
  const uint16_t port = 42310;
  RunningResponder peer(port, {{"finder_silent", "1"}});
  ASSERT_TRUE(peer.ready());
  VIO::Finder finder(settings(port));
  VService::ServiceFinder svc("svc", false, finder);
  InetAddress out;
  const Time start = now();
  EXPECT_FALSE(svc.find(out));
  EXPECT_GE(seconds_since(start), 0.59);
  EXPECT_FALSE(svc.found());
  // Three cycles, one request each; nothing answered.
  EXPECT_EQ(peer.lines("finder: request for pfxsvc"), 3);
  EXPECT_EQ(peer.lines("finder: answered"), 0);
}

TEST(FinderResponderTest, WithTheDefaultTimingASilentSearchEndsAfterThreeCycles) {
  // finder_timeout 3 s and finder_retry_interval 1 s, as a program gets them.
  const uint16_t port = 42320;
  RunningResponder peer(port, {{"finder_silent", "1"}});
  ASSERT_TRUE(peer.ready());
  VIO::FinderSettings s = VIO::FinderSettings::from_parameters();
  ASSERT_EQ(s.timeout, from_seconds(3.0));
  ASSERT_EQ(s.retry_interval, from_seconds(1.0));
  s.group = InetAddress(kGroup, net_port(port));
  s.prefix = "pfx";
  VIO::Finder finder(s);
  InetAddress out;
  const Time start = now();
  EXPECT_FALSE(finder.find("svc", out, true));
  EXPECT_GE(seconds_since(start), 2.99);
  EXPECT_LT(seconds_since(start), 4.0);
  EXPECT_EQ(peer.lines("finder: request for pfxsvc"), 3);
}

TEST(FinderResponderTest, NamesOutsideThePrefixOrServicesAreNotAnswered) {
  const uint16_t port = 42311;
  RunningResponder peer(port, {});
  ASSERT_TRUE(peer.ready());
  VIO::FinderSettings s = settings(port);
  s.timeout = s.retry_interval = from_seconds(0.05);
  for (auto [prefix, name] : {std::pair{"pfx", "unknown"}, std::pair{"", "svc"}}) {
    s.prefix = prefix;
    VIO::Finder finder(s);
    InetAddress out;
    EXPECT_FALSE(finder.find(name, out, true)) << prefix << name;
  }
  EXPECT_EQ(peer.lines("finder: answered"), 0);
}

// retry_forever searches again until the service answers (here from its third request,
// one search of one cycle each).
TEST(FinderResponderTest, RetryForeverSearchesUntilFound) {
  const uint16_t port = 42312;
  RunningResponder peer(port, {{"finder_answer_from", "3"}});
  ASSERT_TRUE(peer.ready());
  VIO::FinderSettings s = settings(port);
  s.timeout = s.retry_interval;
  VIO::Finder finder(s);
  VService::ServiceFinder svc("svc", true, finder);
  InetAddress out;
  ASSERT_TRUE(svc.find(out));
  EXPECT_EQ(out, InetAddress(kLoopback, net_port(7000)));
  EXPECT_EQ(peer.lines("finder: request for pfxsvc"), 3);
}

// Through a relay: the search's own group gets no answer (nobody listens there), the
// relay forwards its request to the responder's group, and the answer comes straight
// back to the searching socket.
TEST(FinderResponderTest, RelayForwardsRequestsToTheGroup) {
  const uint16_t port = 42313;
  const uint16_t relay_port = 42314;
  RunningResponder peer(
      port, {{"finder_relay", "1"}, {"multicast_proxy_port", std::to_string(relay_port)}});
  ASSERT_TRUE(peer.ready());
  VIO::FinderSettings s = settings(42315);
  s.proxies = {InetAddress(kLoopback, net_port(relay_port))};
  VIO::Finder finder(s);
  VService::ServiceFinder svc("svc", false, finder);
  InetAddress out;
  ASSERT_TRUE(svc.find(out));
  EXPECT_EQ(out, InetAddress(kLoopback, net_port(7000)));
  EXPECT_EQ(peer.lines("finder: relayed pfxsvc from 127.0.0.1:"), 1);
  EXPECT_EQ(peer.lines("finder: answered pfxsvc to 127.0.0.1:"), 1);
}

// Duplicated and reordered datagrams on the responder's side change nothing.
TEST(FinderResponderTest, DuplicatesAndReorderingAreHarmless) {
  const uint16_t port = 42316;
  FaultSettings faults;
  faults.seed = 11;
  faults.duplicate_percent = 50;
  faults.reorder_percent = 50;
  faults.delay_ms = 20;
  RunningResponder peer(port, {{"finder_first_answer_name", "pfxother"}}, faults);
  ASSERT_TRUE(peer.ready());
  VIO::Finder finder(settings(port));
  for (int i = 0; i < 5; ++i) {
    InetAddress out;
    ASSERT_TRUE(finder.find("svc", out, true)) << i;
    EXPECT_EQ(out, InetAddress(kLoopback, net_port(7000))) << i;
  }
}

TEST(FinderResponderTest, AdvertisedServicesAreAnswered) {
  const uint16_t port = 42317;
  advertise_service("late_service", 7100);
  RunningResponder peer(port, {});
  ASSERT_TRUE(peer.ready());
  VIO::Finder finder(settings(port));
  InetAddress out;
  ASSERT_TRUE(finder.find("late_service", out, true));
  EXPECT_EQ(out, InetAddress(kLoopback, net_port(7100)));
}

// A requested name is outside input: printed escaped, it stays on its own line and
// cannot forge another.
TEST(FinderResponderTest, RequestedNamesPrintAsOneLine) {
  const uint16_t port = 42319;
  RunningResponder peer(port, {});
  ASSERT_TRUE(peer.ready());
  VType::DynamicMemoryBuffer request(64);
  VType::MemorySink sink(&request, false);
  ASSERT_TRUE(VIO::put_finder_request(sink, "pfxsvc\nfinder: answered x\x1b", InetAddress{}));
  VIO::UDPSocket sender(16);
  ASSERT_TRUE(sender.send(request, InetAddress(kGroup, net_port(port))));
  VThread::sleep(from_seconds(0.3));  // the output can be read only once the peer stopped
  EXPECT_EQ(peer.lines("finder: request for pfxsvc\\nfinder: answered x\\x1B from "), 1)
      << peer.stop();
  EXPECT_EQ(peer.lines("finder: answered"), 0) << peer.stop();
}

// The program itself, as other tests and users start it.
TEST(FinderResponderTest, PeerProgramAnswers) {
  const uint16_t port = 42318;
  auto peer =
      port::Subprocess::start({VT_BINARY_DIR "/peer/platform_peer", "finder_responder",
                               "--finder_port=" + std::to_string(port),
                               "--finder_services=svc=7000", "--platform_prefix=pfx"},
                              {{"VREGISTRY_MACHINE", "/nonexistent"}, {"VCONFIG", "/nonexistent"}});
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->read_stderr_until(
      [](std::string_view text) { return text.find("platform_peer: ready") != text.npos; }, 10))
      << peer->stderr_text();
  VIO::Finder finder(settings(port));
  InetAddress out;
  EXPECT_TRUE(finder.find("svc", out, true));
  EXPECT_EQ(out, InetAddress(kLoopback, net_port(7000)));
}

}  // namespace
}  // namespace VPeer
