// The request client against the peer's request server, over loopback.
#include "vornhalt/peer/request_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/io/rpc/address_finder.h"
#include "vornhalt/io/rpc/client.h"
#include "vornhalt/io/rpc/message_header.h"
#include "vornhalt/io/rpc/part_set.h"
#include "vornhalt/io/rpc/send_at_rate.h"
#include "vornhalt/peer/test_service.h"
#include "vornhalt/service/service_finder.h"
#include "vornhalt/testing/subprocess.h"
#include "vornhalt/testing/test_machine_file.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"
#include "vornhalt/util/monitor_output.h"
#include "vornhalt/util/monitor_registry.h"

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
  // Only the lost parts are sent again. (On a loaded machine a poll may time out before
  // the NAK arrives and be repeated, so a lost part may go more than twice.)
  for (int i = 0; i < 7; ++i) {
    if (i == 2 || i == 5) {
      EXPECT_GE(seen[i].load(), 2) << i;
    } else {
      EXPECT_EQ(seen[i].load(), 1) << i;
    }
  }
  // The client's ACK is sent as it returns: the server may take it a moment later.
  const VThread::Time until = VThread::now() + from_seconds(5);
  while (served.server().stats().acks == 0 && VThread::now() < until)
    VThread::sleep(from_seconds(0.005));
  const RequestServer::Stats stats = served.server().stats();
  EXPECT_GE(stats.naks_sent, 1u);
  EXPECT_GE(stats.received[VIO::kResponse], 1u);
  EXPECT_GE(stats.parts_sent, 7u);  // part 1 was dropped once before it counted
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

TEST(RequestServer, SilentOnceARequestIsCompleteThenAnswers) {
  RequestServerSettings settings;
  settings.silent_after = 1;
  settings.silent_for = from_seconds(0.3);
  Served served({}, settings);
  CurrentPortFinder finder(served.server());
  auto client = fast_client(8);
  const VThread::Time start = VThread::now();
  const Outcome echo = call(*client, finder, TestService::echo_request({9}));
  ASSERT_TRUE(echo.ok);
  EXPECT_EQ(echo.bytes, std::vector<uint8_t>{9});
  EXPECT_GE(VThread::now() - start, from_seconds(0.3));
  EXPECT_EQ(served.service().calls(), 1u);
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
  // Retries enough for a server thread that a loaded machine holds up for a second; the
  // invocation to the old port spends them all (about 2 s).
  auto client = fast_client(8);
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

// Datagrams of one invocation, written by hand.
std::vector<uint8_t> datagram(const VIO::Id& id, uint8_t kind, int32_t count, int32_t index,
                              const std::vector<uint8_t>& body = {}) {
  VIO::MessageHeader h;
  h.id = id;
  h.kind = kind;
  h.count = count;
  h.index = index;
  VType::DynamicMemoryBuffer b(64);
  VType::MemorySink sink(&b, false);
  h.write(sink);
  sink.put_bytes(static_cast<uint32_t>(body.size()), body.data());
  return {b.data(), b.data() + b.length()};
}

struct Answer {
  VIO::MessageHeader header;
  std::vector<uint8_t> body;
};

bool send_bytes(VIO::UDPSocket& socket, const VIO::InetAddress& to,
                const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> copy = bytes;
  VType::ExternalMemoryBuffer out(static_cast<uint32_t>(copy.size()), copy.data(),
                                  static_cast<uint32_t>(copy.size()), false);
  return socket.send(out, to);
}

// Sends `bytes` and waits up to a second for one answer.
std::optional<Answer> exchange(VIO::UDPSocket& socket, const VIO::InetAddress& to,
                               const std::vector<uint8_t>& bytes) {
  if (!send_bytes(socket, to, bytes)) return std::nullopt;
  VType::DynamicMemoryBuffer in(65536);
  VIO::InetAddress from;
  if (!socket.receive(in, from, VThread::now() + from_seconds(1))) return std::nullopt;
  VType::MemorySource source(&in, false);
  Answer a;
  if (!a.header.read(source)) return std::nullopt;
  a.body.resize(source.available());
  source.get_bytes(static_cast<uint32_t>(a.body.size()), a.body.data());
  return a;
}

// Waits up to a second for each of `n` answers.
std::vector<Answer> answers(VIO::UDPSocket& socket, size_t n) {
  std::vector<Answer> out;
  VType::DynamicMemoryBuffer in(65536);
  VIO::InetAddress from;
  while (out.size() < n && socket.receive(in, from, VThread::now() + from_seconds(1))) {
    VType::MemorySource source(&in, false);
    Answer a;
    if (!a.header.read(source)) continue;
    a.body.resize(source.available());
    source.get_bytes(static_cast<uint32_t>(a.body.size()), a.body.data());
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<uint8_t> resend_request(const VIO::Id& id, int32_t count, const VIO::PartSet& list) {
  VIO::MessageHeader h;
  h.id = id;
  h.kind = VIO::kResponse;
  h.count = count;
  VType::DynamicMemoryBuffer b(64);
  VType::MemorySink sink(&b, false);
  h.write(sink);
  VIO::write_part_list(sink, list, 16);
  return {b.data(), b.data() + b.length()};
}

// A response of three parts, asked for again after the ACK: the poll brings part 0 and
// a RESPONSE the other two, the same bytes as the first time, the service not rerun.
TEST(RequestServer, ARepeatAfterTheAckGetsTheSameResponseWithoutRunningTheServiceAgain) {
  RequestServerSettings settings;
  settings.part_size = 2;
  Served served({}, settings);
  VIO::UDPSocket socket(16);
  const VIO::Id id{7, 7, 7, 7, 7};
  const std::vector<uint8_t> request = TestService::echo_request({4, 5, 6, 7, 8});
  const VIO::InetAddress server = served.server().address();
  // Before the request is whole, a poll gets the missing parts.
  auto nak = exchange(socket, server, datagram(id, VIO::kRequest, 1, 0));
  ASSERT_TRUE(nak);
  EXPECT_EQ(nak->header.kind, VIO::kNak);
  EXPECT_EQ(nak->body, (std::vector<uint8_t>{0x5B, 0, 0, 0, 1, 0, 0, 0, 0, 0x5D}));

  // Each round's parts by index, joined.
  auto joined = [](const std::vector<Answer>& parts) {
    std::map<int32_t, std::vector<uint8_t>> by_index;
    for (const Answer& a : parts) {
      EXPECT_EQ(a.header.kind, VIO::kData);
      EXPECT_EQ(a.header.count, 3);
      by_index[a.header.index] = a.body;
    }
    std::vector<uint8_t> all;
    for (const auto& [index, body] : by_index) all.insert(all.end(), body.begin(), body.end());
    return std::pair{by_index.size(), all};
  };
  ASSERT_TRUE(send_bytes(socket, server, datagram(id, VIO::kData, 1, 0, request)));
  const auto first = joined(answers(socket, 3));
  EXPECT_EQ(first.first, 3u);
  EXPECT_EQ(first.second, (std::vector<uint8_t>{4, 5, 6, 7, 8}));
  ASSERT_TRUE(send_bytes(socket, server, datagram(id, VIO::kAck, 0, 0)));

  auto repeat = exchange(socket, server, datagram(id, VIO::kRequest, 1, 0));
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->header.kind, VIO::kData);
  EXPECT_EQ(repeat->header.index, 0);
  VIO::PartSet rest;
  rest.insert_range(1, 3);
  ASSERT_TRUE(send_bytes(socket, server, resend_request(id, 3, rest)));
  std::vector<Answer> again = answers(socket, 2);
  again.push_back(*repeat);
  const auto second = joined(again);
  EXPECT_EQ(second.first, 3u);
  EXPECT_EQ(second.second, first.second);
  EXPECT_EQ(served.service().calls(), 1u);
  EXPECT_GE(served.server().stats().duplicates, 1u);
  EXPECT_EQ(served.server().stats().acks, 1u);
}

// Only the one part of an empty request is empty; empty parts of a longer request would
// each cost the server an entry without counting against max_request_bytes.
TEST(RequestServer, AnEmptyPartOfALongerRequestIsRefused) {
  Served served;
  VIO::UDPSocket socket(16);
  const VIO::Id id{8, 8, 8, 8, 8};
  ASSERT_TRUE(send_bytes(socket, served.server().address(), datagram(id, VIO::kData, 3, 1)));
  auto nak = exchange(socket, served.server().address(), datagram(id, VIO::kRequest, 3, 0));
  ASSERT_TRUE(nak);
  EXPECT_EQ(nak->header.kind, VIO::kNak);
  EXPECT_EQ(nak->body,
            (std::vector<uint8_t>{0x5B, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0x5D}));
}

// The lines of the "client" channel while alive.
class ClientLines : public VUtil::MonitorOutput {
 public:
  ~ClientLines() override { detach(); }
  ClientLines() { VUtil::MonitorRegistry::instance().enable("client"); }
  void write_line(std::string_view channel, std::string_view line) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (channel == "client") lines_.emplace_back(line);
  }
  bool claims_channel(std::string_view channel) override { return channel == "client"; }
  // How many lines match `pattern` as a whole.
  size_t count(const std::string& pattern) {
    const std::regex re(pattern);
    std::lock_guard<std::mutex> hold(mutex_);
    size_t n = 0;
    for (const std::string& line : lines_) n += std::regex_match(line, re) ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The endings of the two phases as the client writes them: local address, the reason,
// the number of receives and the time.
std::string ending(const char* what) {
  return std::string("\\S+ ") + what + " after [0-9]+ receives? at [0-9]+\\.[0-9]{9}";
}

struct EdgeCase {
  const char* what;
  RequestServerSettings settings;
  std::vector<uint8_t> request;
  uint32_t retries;
  double timeout;
  bool silent_after_first_part;  // the server goes silent once part 0 of the response is out
  bool strays;  // datagrams of another invocation arrive every 0.3 s while the client waits
  std::optional<std::vector<uint8_t>> expected;  // none: the invocation fails
  std::string said;                              // a line the client must write, as a pattern
  std::string not_said;                          // and one it must not
  double min_seconds, max_seconds;
};

std::vector<uint8_t> resized(std::vector<uint8_t> bytes, size_t n) {
  bytes.resize(n);
  return bytes;
}

RequestServerSettings recounting(uint32_t after, uint32_t bytes) {
  RequestServerSettings s;
  s.part_size = 100;
  s.recount_after = after;
  s.recount_bytes = bytes;
  return s;
}

RequestServerSettings silent(uint32_t after, double seconds) {
  RequestServerSettings s;
  s.silent_after = after;
  s.silent_for = from_seconds(seconds);
  return s;
}

// With a retry interval of 0.02 s and 5 retries a silent server is given up after about
// 0.64 s (waits of 0.02, 0.02, 0.04, 0.08, 0.16 and 0.32 s); silences here last 1.5 s. A
// time-out of 0.2 s passes in the fifth wait, before the retries run out.
TEST(RequestServer, CountChangesStrayIdsAndHowASilentServerIsGivenUp) {
  VIO::TEST_reset_local_boost(false);
  const std::vector<uint8_t> five_parts = TestService::bytes_request(500);
  const std::vector<uint8_t> three_parts = TestService::bytes_request(3000);
  const EdgeCase cases[] = {
      {"the count grows after two parts", recounting(2, 850), five_parts, 5, 30, false, false,
       resized(TestService::pattern(500), 850), "", "", 0, 5},
      {"the count shrinks after two parts", recounting(2, 250), five_parts, 5, 30, false, false,
       TestService::pattern(250), "", "", 0, 5},
      {"the count shrinks below the parts already held", recounting(4, 150), five_parts, 5, 30,
       false, false, TestService::pattern(150), "", "", 0, 5},
      {"stray ids keep the client waiting through the silence", silent(2, 1.5),
       TestService::echo_request({5}), 5, 30, false, true, std::vector<uint8_t>{5},
       "\\S+ received \\[V2;NAK;.*", "", 1.5, 1.5 + 0.32 + 1.5},
      {"silent in the request phase: retries", silent(1, 1.5), TestService::echo_request({5}), 5,
       30, false, false, std::nullopt, ending("request had too many retries with no response"),
       ending("request invocation timeout"), 0.6, 1.4},
      {"silent in the request phase: timeout", silent(1, 1.5), TestService::echo_request({5}), 5,
       0.2, false, false, std::nullopt, ending("request invocation timeout"),
       ".*too many retries.*", 0.2, 1.4},
      {"silent in the response phase: retries",
       {},
       three_parts,
       5,
       30,
       true,
       false,
       std::nullopt,
       ending("response had too many retries with no response"),
       ending("response invocation timeout"),
       0.6,
       1.4},
      {"silent in the response phase: timeout",
       {},
       three_parts,
       5,
       0.2,
       true,
       false,
       std::nullopt,
       ending("response invocation timeout"),
       ".*too many retries.*",
       0.2,
       1.4},
  };
  for (const EdgeCase& c : cases) {
    ClientLines lines;
    std::atomic<RequestServer*> server{nullptr};
    std::atomic<bool> silenced{false};
    Served served({}, c.settings, [&](bool outgoing, const VIO::MessageHeader& h) {
      if (c.silent_after_first_part && outgoing && h.kind == VIO::kData && h.index == 0 &&
          !silenced.exchange(true)) {
        server.load()->go_silent(from_seconds(1.5));  // this part still goes out
      }
      return false;
    });
    server = &served.server();
    auto client =
        std::make_unique<VIO::Client>(from_seconds(0.02), c.retries, from_seconds(c.timeout));
    client->set_rate(50e6);
    CurrentPortFinder finder(served.server());

    std::atomic<bool> done{false};
    std::thread strays;
    if (c.strays) {
      // A first invocation binds the client's socket, so the strays know where it is.
      ASSERT_TRUE(call(*client, finder, TestService::echo_request({1})).ok) << c.what;
      const VIO::InetAddress to{VIO::ipv4(127, 0, 0, 1), client->local_address().port};
      strays = std::thread([&done, to] {
        VIO::UDPSocket socket(16);
        const std::vector<uint8_t> stray = datagram(VIO::Id{1, 2, 3, 4, 5}, VIO::kNak, 0, 0);
        for (int i = 0; i < 20 && !done.load(); ++i) {
          VThread::sleep(from_seconds(0.3));
          if (!done.load()) send_bytes(socket, to, stray);
        }
      });
    }
    const size_t polls_before = lines.count("\\S+ sent \\[V2;REQUEST;.*");
    const VThread::Time start = VThread::now();
    const Outcome outcome = call(*client, finder, c.request);
    const double seconds = VThread::to_seconds(VThread::now() - start);
    done = true;
    if (strays.joinable()) strays.join();

    ASSERT_EQ(outcome.ok, c.expected.has_value()) << c.what;
    if (c.expected) {
      EXPECT_TRUE(outcome.bytes == *c.expected) << c.what;
    }
    // A failure is written once; the strays are each received.
    if (!c.said.empty()) {
      EXPECT_GE(lines.count(c.said), c.expected ? 3u : 1u) << c.what;
    }
    if (!c.said.empty() && !c.expected) {
      EXPECT_EQ(lines.count(c.said), 1u) << c.what;
    }
    if (!c.not_said.empty()) {
      EXPECT_EQ(lines.count(c.not_said), 0u) << c.what;
    }
    EXPECT_GE(seconds, c.min_seconds) << c.what;
    EXPECT_LE(seconds, c.max_seconds) << c.what;
    if (c.strays) {
      // The strays reset the count of silent waits, not the interval: the polls stay
      // spaced by the doubled interval (about 10 in the silence; an interval back at
      // 0.02 s after every stray would make it about 25).
      const size_t polls = lines.count("\\S+ sent \\[V2;REQUEST;.*") - polls_before;
      EXPECT_LE(polls, 16u) << c.what;
    }
  }
}

// The peer program: the test service found by name through the finder responder; it
// restarts on another port in the middle of the second invocation, which fails, and the
// third finds it again. Runs in a child process so that its parameters are its own.
int moved_program_is_found_again() {
  const std::string finder_port = "42391";
  port::TestMachineFile config("finder_port: " + finder_port + "\nfinder_timeout: 2\n");
  auto peer = port::Subprocess::start(
      {VT_BINARY_DIR "/peer/platform_peer", "finder_responder", "test_service",
       "--finder_port=" + finder_port, "--test_service_port=0", "--server_move_after=2"},
      {{"VREGISTRY_MACHINE", "/nonexistent"}, {"VCONFIG", "/nonexistent"}, {"VPREFIX", ""}});
  if (!peer ||
      !peer->read_stderr_until(
          [](std::string_view t) { return t.find("platform_peer: ready") != t.npos; }, 30)) {
    std::fprintf(stderr, "the peer did not start: %s\n", peer ? peer->stderr_text().c_str() : "");
    return 2;
  }
  VService::ServiceFinder finder("RequestTest", false);
  auto client = fast_client(8);  // as above
  if (!call(*client, finder, TestService::echo_request({1})).ok) return 3;
  if (call(*client, finder, TestService::echo_request({2})).ok) return 4;
  const Outcome again = call(*client, finder, TestService::echo_request({3}));
  if (!again.ok || again.bytes != std::vector<uint8_t>{3}) return 5;
  return 0;
}

TEST(RequestServer, TheProgramMovedAndWasFoundAgainByName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(moved_program_is_found_again()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace VPeer
