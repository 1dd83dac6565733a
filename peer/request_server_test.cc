// The request client against the peer's request server, over loopback.
#include "vornhalt/peer/request_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vornhalt/io/address_finder.h"
#include "vornhalt/io/client.h"
#include "vornhalt/io/message_header.h"
#include "vornhalt/io/send_at_rate.h"
#include "vornhalt/peer/test_service.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"

namespace VPeer {
namespace {

using VThread::from_seconds;

// A server with the test service on its own thread.
class Served {
 public:
  explicit Served(const FaultSettings& faults = {}, RequestServerSettings settings = {},
                  RequestServer::DropFilter filter = nullptr)
      : server_(service_, faults, "request_server_test", settings) {
    if (filter) server_.set_drop_filter(std::move(filter));
    EXPECT_TRUE(server_.bind(0));
    thread_ = std::thread([this] { server_.run(stop_, from_seconds(0.01)); });
  }
  ~Served() {
    stop_.store(true);
    thread_.join();
  }
  RequestServer& server() { return server_; }
  TestService& service() { return service_; }

 private:
  TestService service_;
  RequestServer server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Finds the server where it is now, and caches the answer until told it is stale.
class CurrentPortFinder : public VIO::AddressFinder {
 public:
  explicit CurrentPortFinder(RequestServer& server) : server_(server) {}
  bool find(VIO::InetAddress& out) override {
    if (!found_) {
      ++searches;
      address_ = server_.address();
      found_ = true;
    }
    out = address_;
    return true;
  }
  void invalidate(bool stale) override { found_ = !stale; }
  int searches = 0;

 private:
  RequestServer& server_;
  VIO::InetAddress address_;
  bool found_ = false;
};

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

std::vector<uint8_t> drain(VType::Source& s) {
  std::vector<uint8_t> out(s.available());
  EXPECT_TRUE(s.get_bytes(static_cast<uint32_t>(out.size()), out.data()));
  EXPECT_TRUE(s.at_end());
  return out;
}

// Invokes `request` and returns the response bytes, or nullopt-like empty with ok=false.
struct Outcome {
  bool ok = false;
  std::vector<uint8_t> bytes;
};

Outcome call(VIO::Client& client, VIO::AddressFinder& finder, const std::vector<uint8_t>& request,
             bool oneway = false) {
  std::vector<uint8_t> copy = request;
  VType::ExternalMemoryBuffer b(static_cast<uint32_t>(copy.size()),
                                copy.empty() ? nullptr : copy.data(),
                                static_cast<uint32_t>(copy.size()), false);
  auto response = client.invoke(finder, b, oneway);
  if (!response) return {};
  return {true, drain(*response)};
}

std::unique_ptr<VIO::Client> fast_client(uint32_t retries = 8, double timeout = 30) {
  auto c = std::make_unique<VIO::Client>(from_seconds(0.02), retries, from_seconds(timeout));
  c->set_rate(50e6);
  return c;
}

struct SizeCase {
  const char* what;
  uint32_t bytes;
  bool local_boost;
};

TEST(RequestServer, RequestsAndResponsesOfEverySize) {
  const SizeCase cases[] = {
      {"empty", 0, false},
      {"one byte", 1, false},
      {"exactly a part", 1392, false},
      {"a part and one", 1393, false},
      {"10 MB", 10u << 20, false},
      {"exactly a local part", 65419, true},
      {"a local part and one", 65420, true},
      {"10 MB local", 10u << 20, true},
  };
  for (const SizeCase& c : cases) {
    VIO::TEST_reset_local_boost(c.local_boost);
    Served served;
    auto client = fast_client();
    CurrentPortFinder finder(served.server());
    const std::vector<uint8_t> payload = random_bytes(c.bytes, c.bytes);
    const Outcome echo = call(*client, finder, TestService::echo_request(payload));
    ASSERT_TRUE(echo.ok) << c.what;
    EXPECT_TRUE(echo.bytes == payload) << c.what;
    const Outcome made = call(*client, finder, TestService::bytes_request(c.bytes));
    ASSERT_TRUE(made.ok) << c.what;
    EXPECT_TRUE(made.bytes == TestService::pattern(c.bytes)) << c.what;
    EXPECT_EQ(served.service().calls(), 2u) << c.what;
    // A response of more than 1,000,000 bytes closed the client's socket.
    EXPECT_EQ(client->has_socket(), c.bytes <= 1000000) << c.what;
  }
}

struct LossCase {
  const char* what;
  FaultSettings faults;
};

TEST(RequestServer, LossDuplicationAndReorderingBothWays) {
  VIO::TEST_reset_local_boost(false);  // many small parts
  const LossCase cases[] = {
      {"10% loss", {.seed = 11, .drop_percent = 10}},
      {"30% loss", {.seed = 12, .drop_percent = 30}},
      {"duplication and reordering",
       {.seed = 13, .duplicate_percent = 20, .reorder_percent = 20, .delay_ms = 5}},
      {"all at once",
       {.seed = 14,
        .drop_percent = 20,
        .duplicate_percent = 10,
        .reorder_percent = 10,
        .delay_percent = 10,
        .delay_ms = 5}},
  };
  for (const LossCase& c : cases) {
    Served served(c.faults);
    auto client = fast_client(24);
    CurrentPortFinder finder(served.server());
    for (uint32_t round = 0; round < 3; ++round) {
      const std::vector<uint8_t> payload = random_bytes(60000 + round * 7001, round);
      const Outcome echo = call(*client, finder, TestService::echo_request(payload));
      ASSERT_TRUE(echo.ok) << c.what << " round " << round;
      EXPECT_TRUE(echo.bytes == payload) << c.what << " round " << round;
    }
    // Every invocation ran its handler once, duplicates or not.
    EXPECT_EQ(served.service().calls(), 3u) << c.what;
  }
}

TEST(RequestServer, NakNamesTheLostRequestPartsAndResponseResendFillsTheGap) {
  VIO::TEST_reset_local_boost(false);
  std::atomic<int> seen[7] = {};
  std::atomic<int> part1_sent{0};
  Served served({}, {}, [&](bool outgoing, const VIO::MessageHeader& h) {
    if (h.kind != VIO::kData) return false;
    if (outgoing) return h.index == 1 && part1_sent++ == 0;  // lose response part 1 once
    if (h.index < 0 || h.index >= 7) return false;
    const int n = seen[h.index]++;
    return (h.index == 2 || h.index == 5) && n == 0;  // lose request parts 2 and 5 once
  });
  auto client = fast_client();
  CurrentPortFinder finder(served.server());
  const std::vector<uint8_t> payload = random_bytes(7 * 1392 - 1, 5);
  // 'E' and 7 * 1392 - 1 bytes: exactly seven request parts; the echo is seven response
  // parts.
  const Outcome echo = call(*client, finder, TestService::echo_request(payload));
  ASSERT_TRUE(echo.ok);
  EXPECT_TRUE(echo.bytes == payload);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(seen[i].load(), (i == 2 || i == 5) ? 2 : 1) << i;
  const RequestServer::Stats stats = served.server().stats();
  EXPECT_EQ(stats.naks_sent, 1u);
  EXPECT_EQ(stats.received[VIO::kResponse], 1u);
  EXPECT_EQ(stats.parts_sent, 7u);  // part 1 was dropped once before it counted
  EXPECT_EQ(stats.acks, 1u);
}

TEST(RequestServer, OneWayRunsTheHandlerWithoutAResponse) {
  Served served;
  auto client = fast_client();
  CurrentPortFinder finder(served.server());
  EXPECT_FALSE(call(*client, finder, TestService::echo_request(random_bytes(5000, 1)), true).ok);
  const VThread::Time until = VThread::now() + from_seconds(5);
  while (served.service().calls() == 0 && VThread::now() < until)
    VThread::sleep(from_seconds(0.005));
  EXPECT_EQ(served.service().calls(), 1u);
  EXPECT_EQ(served.server().stats().parts_sent, 0u);
  EXPECT_EQ(finder.searches, 1);
}

TEST(RequestServer, BackoffFromTheKnobAndFromTheHandler) {
  Served served;
  auto client = fast_client();
  CurrentPortFinder finder(served.server());
  served.server().set_backoff(true);
  const VThread::Time start = VThread::now();
  EXPECT_FALSE(call(*client, finder, TestService::echo_request({1, 2, 3})).ok);
  // The client slept the doubled interval before giving up.
  EXPECT_GE(VThread::now() - start, from_seconds(0.04));
  EXPECT_GE(served.server().stats().backoffs_sent, 1u);
  EXPECT_EQ(served.service().calls(), 0u);
  served.server().set_backoff(false);
  EXPECT_TRUE(call(*client, finder, TestService::echo_request({1, 2, 3})).ok);

  EXPECT_FALSE(call(*client, finder, {TestService::kBackoff}).ok);
  EXPECT_EQ(served.service().calls(), 2u);
}

TEST(RequestServer, ASilenceShorterThanTheRetriesIsRiddenOut) {
  Served served;
  CurrentPortFinder finder(served.server());
  auto patient = fast_client(8);
  served.server().go_silent(from_seconds(0.3));
  EXPECT_TRUE(call(*patient, finder, TestService::echo_request({7})).ok);

  auto impatient = fast_client(2);
  served.server().go_silent(from_seconds(1.0));
  EXPECT_FALSE(call(*impatient, finder, TestService::echo_request({7})).ok);
}

TEST(RequestServer, AServerThatMovedIsFoundAgain) {
  std::atomic<RequestServer*> server{nullptr};
  std::atomic<bool> move_now{false};
  Served served({}, {}, [&](bool outgoing, const VIO::MessageHeader& h) {
    // Restart on another port as the second invocation's request arrives.
    if (!outgoing && move_now.exchange(false)) {
      server.load()->move_to_port(0);
      return true;
    }
    return false;
  });
  server = &served.server();
  auto client = fast_client(4);
  CurrentPortFinder finder(served.server());
  ASSERT_TRUE(call(*client, finder, TestService::echo_request({1})).ok);
  const uint16_t first_port = served.server().port();
  move_now = true;
  EXPECT_FALSE(call(*client, finder, TestService::echo_request({2})).ok);
  EXPECT_NE(served.server().port(), first_port);
  EXPECT_EQ(finder.searches, 1);
  const Outcome again = call(*client, finder, TestService::echo_request({3}));
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.bytes, std::vector<uint8_t>{3});
  EXPECT_EQ(finder.searches, 2);
}

TEST(RequestServer, DuplicateRequestAfterAckGetsTheSameResponseWithoutRerunning) {
  // A datagram-level replay: the client's request parts arrive twice, the second time
  // after the invocation was acknowledged.
  Served served({.seed = 3, .duplicate_percent = 100, .delay_ms = 1});
  auto client = fast_client();
  CurrentPortFinder finder(served.server());
  for (int i = 0; i < 3; ++i) {
    const Outcome echo =
        call(*client, finder, TestService::echo_request({static_cast<uint8_t>(i)}));
    ASSERT_TRUE(echo.ok);
    EXPECT_EQ(echo.bytes, std::vector<uint8_t>{static_cast<uint8_t>(i)});
  }
  EXPECT_EQ(served.service().calls(), 3u);
  EXPECT_GE(served.server().stats().duplicates, 3u);
}

}  // namespace
}  // namespace VPeer
