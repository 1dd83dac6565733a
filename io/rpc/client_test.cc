#include "vornhalt/io/rpc/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/io/rpc/address_finder.h"
#include "vornhalt/io/rpc/invoke_base.h"
#include "vornhalt/io/rpc/message_header.h"
#include "vornhalt/io/rpc/part_set.h"
#include "vornhalt/io/rpc/send_at_rate.h"
#include "vornhalt/testing/fake_clock.h"
#include "vornhalt/testing/test_machine_file.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"
#include "vornhalt/util/monitor_output.h"
#include "vornhalt/util/monitor_registry.h"

// The sanitizers' allocator reports the bytes allocated and not yet freed.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace VIO {
namespace {

using ::testing::HasSubstr;
using VThread::from_seconds;
using VThread::Time;

constexpr InetAddress kRemote{ipv4(10, 0, 0, 1), net_port(7000)};

// What the client sent, decoded.
struct Sent {
  Time at;
  MessageHeader header;
  PartSet list;                  // RESPONSE
  std::vector<uint8_t> payload;  // DATA
  std::vector<uint8_t> raw;      // the datagram as sent
};

std::vector<uint8_t> bytes_of(const VType::MemoryBuffer& b) {
  return {b.data(), b.data() + b.length()};
}

// A socket whose far end is a script: it sees every datagram the client sends and may
// queue datagrams for the client. A receive with nothing queued lets the test clock run
// to just past its deadline, as a real wait would.
class ScriptedSocket : public RpcSocket {
 public:
  explicit ScriptedSocket(VThread::FakeClock& clock) : clock_(clock) {}

  bool send(const VType::MemoryBuffer& data, const InetAddress& to) override {
    peer_ = to;
    return record(bytes_of(data));
  }
  bool send(const VType::MemoryBuffer& first, const VType::MemoryBuffer& second,
            const InetAddress& to) override {
    peer_ = to;
    std::vector<uint8_t> all = bytes_of(first);
    const std::vector<uint8_t> rest = bytes_of(second);
    all.insert(all.end(), rest.begin(), rest.end());
    return record(all);
  }
  bool receive(VType::MemoryBuffer& buffer, InetAddress& from, Time deadline) override {
    error_ = 0;
    if (unbound_until_sent && sent.empty()) {
      // Like a socket that no send has bound: the receive fails at once.
      error_ = UDPSocket::kNotBound;
      return false;
    }
    if (inbox.empty()) {
      const Time now = VThread::now();
      // A real wait counts whole milliseconds and may end up to one short of its
      // deadline; `early` plays that part.
      if (early > 0 && deadline - early > now) {
        clock_.advance(deadline - early - now);
      } else if (deadline > now) {
        clock_.advance(deadline - now + 1000);
      }
      return false;
    }
    const std::vector<uint8_t> d = inbox.front();
    inbox.pop_front();
    buffer.reserve(static_cast<uint32_t>(d.size()));
    std::copy(d.begin(), d.end(), buffer.data());
    buffer.set_length(static_cast<uint32_t>(d.size()));
    from = from_other_host ? InetAddress{ipv4(10, 9, 9, 9), peer_.port} : peer_;
    return true;
  }
  bool set_buffer_sizes(int send_bytes, int receive_bytes) override {
    buffer_sizes = {send_bytes, receive_bytes};
    return true;
  }
  const InetAddress& local_address() const override { return local_; }
  int32_t error() const override { return error_; }

  std::function<void(const Sent&)> server;
  // The error a send fails with (0: it succeeds).
  std::function<int32_t(const Sent&)> refuse;
  std::vector<Sent> sent;
  std::deque<std::vector<uint8_t>> inbox;
  std::pair<int, int> buffer_sizes{-1, -1};
  Time early = 0;
  bool from_other_host = false;     // answers come from another host than the one asked
  bool unbound_until_sent = false;  // receives fail at once until a send succeeds

 private:
  bool record(const std::vector<uint8_t>& d) {
    Sent s;
    s.at = VThread::now();
    s.raw = d;
    std::vector<uint8_t> copy = d;
    VType::ExternalMemoryBuffer b(static_cast<uint32_t>(copy.size()), copy.data(),
                                  static_cast<uint32_t>(copy.size()), false);
    VType::MemorySource src(&b, false);
    EXPECT_TRUE(s.header.read(src));
    if (s.header.kind == kResponse) {
      EXPECT_TRUE(read_part_list(src, s.list));
    }
    if (s.header.kind == kData)
      s.payload.assign(copy.begin() + MessageHeader::kWireSize, copy.end());
    error_ = refuse ? refuse(s) : 0;
    if (error_ != 0) return false;
    sent.push_back(s);
    if (server) server(sent.back());
    return true;
  }

  VThread::FakeClock& clock_;
  InetAddress local_{ipv4(127, 0, 0, 1), net_port(40000)};
  InetAddress peer_;
  int32_t error_ = 0;
};

std::vector<uint8_t> datagram(const MessageHeader& h, const std::vector<uint8_t>& body = {}) {
  VType::DynamicMemoryBuffer b(64);
  VType::MemorySink sink(&b, false);
  h.write(sink);
  sink.put_bytes(static_cast<uint32_t>(body.size()), body.data());
  return bytes_of(b);
}

std::vector<uint8_t> data_part(const Id& id, int32_t index, int32_t count,
                               const std::vector<uint8_t>& body) {
  MessageHeader h;
  h.id = id;
  h.kind = kData;
  h.index = index;
  h.count = count;
  return datagram(h, body);
}

std::vector<uint8_t> nak(const Id& id, const PartSet& missing) {
  MessageHeader h;
  h.id = id;
  h.kind = kNak;
  VType::DynamicMemoryBuffer b(64);
  VType::MemorySink sink(&b, false);
  h.write(sink);
  write_part_list(sink, missing, 1000);
  return bytes_of(b);
}

std::vector<uint8_t> bodiless(const Id& id, uint8_t kind) {
  MessageHeader h;
  h.id = id;
  h.kind = kind;
  return datagram(h);
}

class FixedFinder : public AddressFinder {
 public:
  bool find(InetAddress& out) override {
    ++finds;
    out = address;
    return found;
  }
  void invalidate(bool stale) override {
    if (stale) ++invalidations;
  }
  InetAddress address = kRemote;
  bool found = true;
  int finds = 0;
  int invalidations = 0;
};

class Lines : public VUtil::MonitorOutput {
 public:
  ~Lines() override { detach(); }
  void write_line(std::string_view channel, std::string_view line) override {
    VThread::ScopedLock hold(lock_);
    if (channel == "client" || channel == "warning")
      text.append(channel).append(": ").append(line).append("\n");
  }
  std::string get() {
    VThread::ScopedLock hold(lock_);
    return text;
  }
  std::string text;

 private:
  VThread::Mutex lock_;
};

std::vector<uint8_t> request_of(uint32_t n) {
  std::vector<uint8_t> r(n);
  for (uint32_t i = 0; i < n; ++i) r[i] = static_cast<uint8_t>(i * 13 + 1);
  return r;
}

std::string read_all(VType::Source& s) {
  std::string out(s.available(), '\0');
  EXPECT_TRUE(s.get_bytes(static_cast<uint32_t>(out.size()), out.data()));
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VThread::TEST_set_clock_source(&clock_);
    VUtil::MonitorRegistry::instance().enable("client");
    TEST_reset_local_boost(true);
  }
  void TearDown() override {
    client_.reset();
    VThread::TEST_set_clock_source(nullptr);
    TEST_reset_local_boost(true);
  }

  Client& client(double retry = 0.2, uint32_t retries = 5, double timeout = 300) {
    client_ = std::make_unique<Client>(from_seconds(retry), retries, from_seconds(timeout), [this] {
      ++opened_;
      auto s = std::make_unique<ScriptedSocket>(clock_);
      s->server = [this](const Sent& sent) {
        if (script_) script_(sent, *socket_);
      };
      socket_ = s.get();
      return s;
    });
    return *client_;
  }

  std::unique_ptr<VType::Source> invoke(const std::vector<uint8_t>& request, bool oneway = false) {
    std::vector<uint8_t> copy = request;
    VType::ExternalMemoryBuffer b(static_cast<uint32_t>(copy.size()),
                                  copy.empty() ? nullptr : copy.data(),
                                  static_cast<uint32_t>(copy.size()), false);
    start_ = VThread::now();
    return client_->invoke(finder_, b, oneway);
  }

  std::vector<Sent> sent_of(uint8_t kind) const {
    std::vector<Sent> out;
    for (const Sent& s : socket_->sent) {
      if (s.header.kind == kind) out.push_back(s);
    }
    return out;
  }
  double since_start(Time t) const { return VThread::to_seconds(t - start_); }

  VThread::FakeClock clock_;
  Lines lines_;
  FixedFinder finder_;
  std::unique_ptr<Client> client_;
  ScriptedSocket* socket_ = nullptr;
  std::function<void(const Sent&, ScriptedSocket&)> script_;
  int opened_ = 0;
  Time start_ = 0;
};

// Answers a complete request with `response` split into parts of `part` bytes.
auto respond_with(std::vector<uint8_t> response, uint32_t part = 1000, PartSet lose = {}) {
  return [response, part, lose, count = 0](const Sent& s, ScriptedSocket& sock) mutable {
    if (s.header.kind != kData || s.header.index + 1 != s.header.count) return;
    const auto n = static_cast<int32_t>(std::max<size_t>(1, (response.size() + part - 1) / part));
    for (int32_t i = 0; i < n; ++i) {
      if (lose.contains(static_cast<uint32_t>(i)) && count == 0) continue;
      const size_t from = static_cast<size_t>(i) * part;
      const size_t to = std::min(response.size(), from + part);
      sock.inbox.push_back(
          data_part(s.header.id, i, n, {response.begin() + from, response.begin() + to}));
    }
    ++count;
  };
}

TEST_F(ClientTest, OneWaySendsEveryPartOnceAndNoAck) {
  client();
  const auto response = invoke(request_of(3000), true);
  EXPECT_FALSE(response);
  ASSERT_EQ(socket_->sent.size(), 3u);
  for (const Sent& s : socket_->sent) {
    EXPECT_EQ(s.header.kind, kData);
    EXPECT_TRUE(s.header.oneway);
  }
  EXPECT_THAT(lines_.get(), HasSubstr(" oneway request successfully completed"));
  EXPECT_EQ(finder_.invalidations, 0);
}

TEST_F(ClientTest, ResendsExactlyThePartsANakNamesAtTheirPace) {
  client().set_rate(143200);  // (1392 + 40) bytes per 10 ms
  script_ = [polls = 0](const Sent& s, ScriptedSocket& sock) mutable {
    if (s.header.kind != kRequest) return;
    if (polls++ == 0) {
      sock.inbox.push_back(nak(s.header.id, {2, 5}));
    } else {
      sock.inbox.push_back(data_part(s.header.id, 0, 1, {'o', 'k'}));
    }
  };
  const std::vector<uint8_t> request = request_of(7 * 1392);
  const auto response = invoke(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(read_all(*response), "ok");
  const std::vector<Sent> data = sent_of(kData);
  ASSERT_EQ(data.size(), 9u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(data[i].header.index, i);
    EXPECT_NEAR(since_start(data[i].at), 0.01 * i, 1e-6);
  }
  EXPECT_EQ(data[7].header.index, 2);
  EXPECT_EQ(data[8].header.index, 5);
  EXPECT_NEAR(VThread::to_seconds(data[8].at - data[7].at), 0.01, 1e-6);
  EXPECT_EQ(data[7].payload,
            std::vector<uint8_t>(request.begin() + 2 * 1392, request.begin() + 3 * 1392));
  // The ACK says how many request parts the client still held: none after the response began.
  const std::vector<Sent> acks = sent_of(kAck);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].header.count, 0);
}

TEST_F(ClientTest, AsksAgainForALostResponsePart) {
  client();
  const std::vector<uint8_t> answer = request_of(2500);
  script_ = respond_with(answer, 1000, {1});
  auto respond_to_resend = script_;
  script_ = [&, respond_to_resend](const Sent& s, ScriptedSocket& sock) mutable {
    if (s.header.kind == kResponse) {
      s.list.for_each([&](uint32_t i) {
        sock.inbox.push_back(data_part(
            s.header.id, static_cast<int32_t>(i), 3,
            {answer.begin() + i * 1000, answer.begin() + std::min<size_t>(2500, i * 1000 + 1000)}));
        return true;
      });
    }
    respond_to_resend(s, sock);
  };
  const auto response = invoke({'q'});
  ASSERT_TRUE(response);
  EXPECT_EQ(read_all(*response), std::string(answer.begin(), answer.end()));
  const std::vector<Sent> resend = sent_of(kResponse);
  ASSERT_EQ(resend.size(), 1u);
  EXPECT_EQ(resend[0].list, PartSet{1});
  EXPECT_EQ(resend[0].header.count, 3);
  // After one retry interval of silence.
  EXPECT_NEAR(since_start(resend[0].at), 0.2, 0.002);
}

// A response of many small parts holds about what it carries: each part keeps a buffer
// of the part size, not one of the largest datagram size.
TEST_F(ClientTest, SmallResponsePartsHoldLittleMemory) {
  if (__sanitizer_get_current_allocated_bytes == nullptr) GTEST_SKIP() << "needs a sanitizer";
  client();
  const std::vector<uint8_t> answer = request_of(2 * InvokeBase::kUncompactedParts);
  script_ = respond_with(answer, 2);
  const size_t before = __sanitizer_get_current_allocated_bytes();
  const auto response = invoke({'q'});
  const size_t held = __sanitizer_get_current_allocated_bytes() - before;
  ASSERT_TRUE(response);
  // Twenty part-size buffers and the one receive buffer the client keeps, with room to
  // spare; a full-size buffer per part would be 1.3 MB.
  EXPECT_LT(held, size_t{256} << 10);
  EXPECT_EQ(read_all(*response), std::string(answer.begin(), answer.end()));
}

struct CountCase {
  const char* what;
  std::vector<std::pair<int32_t, int32_t>> parts;  // (index, count) as the server sends them
  std::string expected;                            // parts carry their index as text
  PartSet first_resend;                            // empty: none expected
};

TEST_F(ClientTest, ACountChangeResetsTheMissingSet) {
  const CountCase cases[] = {
      {"grows", {{0, 3}, {2, 4}}, "0123", {1, 3}},
      {"shrinks, dropping parts beyond it", {{0, 3}, {2, 3}, {1, 2}}, "01", {}},
      {"nonsense counts and indices are ignored",
       {{0, 2}, {5, 2}, {2, 2}, {-1, 2}, {0, 0}, {1, -3}, {1, 2}},
       "01",
       {}},
  };
  for (const CountCase& c : cases) {
    client();
    script_ = [&c](const Sent& s, ScriptedSocket& sock) {
      if (s.header.kind == kData) {
        for (auto [index, count] : c.parts) {
          sock.inbox.push_back(
              data_part(s.header.id, index, count, {static_cast<uint8_t>('0' + index)}));
        }
      } else if (s.header.kind == kResponse) {
        s.list.for_each([&](uint32_t i) {
          sock.inbox.push_back(data_part(s.header.id, static_cast<int32_t>(i), s.header.count,
                                         {static_cast<uint8_t>('0' + i)}));
          return true;
        });
      }
    };
    const auto response = invoke({'q'});
    ASSERT_TRUE(response) << c.what;
    EXPECT_EQ(read_all(*response), c.expected) << c.what;
    const std::vector<Sent> resend = sent_of(kResponse);
    if (c.first_resend.empty()) {
      EXPECT_TRUE(resend.empty()) << c.what;
    } else {
      ASSERT_FALSE(resend.empty()) << c.what;
      EXPECT_EQ(resend[0].list, c.first_resend) << c.what;
    }
  }
}

// The silent-server schedule: polls at 0.2, 0.4, 0.8, 1.6 and 3.2 s, failure at 6.4 s.
TEST_F(ClientTest, SilentServerScheduleDoublesToSixteenTimesAndGivesUp) {
  client();
  // Waits that end half a millisecond early are continued, not counted twice.
  client_->set_buffer_sizes(0, 0);
  socket_->early = 500000;
  EXPECT_FALSE(invoke({'q'}));
  const std::vector<Sent> polls = sent_of(kRequest);
  const double expected[] = {0.2, 0.4, 0.8, 1.6, 3.2};
  ASSERT_EQ(polls.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(since_start(polls[i].at), expected[i], 0.001) << i;
  EXPECT_NEAR(since_start(VThread::now()), 6.4, 0.001);
  const std::string log = lines_.get();
  EXPECT_THAT(log,
              HasSubstr(" request had too many retries with no response after 6 receives at "));
  EXPECT_THAT(log, HasSubstr(" backoff 3.2\n"));
  EXPECT_THAT(log, Not(HasSubstr(" backoff 6.4")));
  EXPECT_EQ(finder_.invalidations, 1);
  EXPECT_EQ(sent_of(kAck).size(), 1u);

  // The next invocation starts again from the retry interval.
  const Time second = VThread::now();
  EXPECT_FALSE(invoke({'q'}));
  EXPECT_NEAR(VThread::to_seconds(sent_of(kRequest)[5].at - second), 0.2, 0.001);
}

// The 35-byte header as laid out: "[", version 2, the id as "[" and five big-endian
// words "]", kind, count and index as big-endian 32-bit integers, oneway, "]".
std::vector<uint8_t> layout(const Id& id, uint8_t kind, int32_t count, int32_t index, bool oneway) {
  std::vector<uint8_t> out = {0x5B, 0x02, 0x5B};
  auto put32 = [&out](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  };
  for (uint32_t w : {id.host, id.seconds, id.nanoseconds, id.process, id.sequence}) put32(w);
  out.push_back(0x5D);
  out.push_back(kind);
  put32(static_cast<uint32_t>(count));
  put32(static_cast<uint32_t>(index));
  out.push_back(oneway ? 1 : 0);
  out.push_back(0x5D);
  return out;
}

TEST_F(ClientTest, WhatTheClientSendsIsTheLayoutByteForByte) {
  client(0.2, 1, 300);
  // Two request parts; the first poll is answered with part 0 of a two-part response,
  // and part 1 never comes.
  script_ = [](const Sent& s, ScriptedSocket& sock) {
    if (s.header.kind == kRequest) sock.inbox.push_back(data_part(s.header.id, 0, 2, {'a'}));
  };
  const std::vector<uint8_t> request = request_of(1393);
  EXPECT_FALSE(invoke(request));
  const std::vector<Sent>& sent = socket_->sent;
  ASSERT_EQ(sent.size(), 5u);
  const Id id = sent[0].header.id;
  EXPECT_FALSE(id.null());
  std::vector<uint8_t> part0 = layout(id, 0, 2, 0, false);
  part0.insert(part0.end(), request.begin(), request.begin() + 1392);
  std::vector<uint8_t> part1 = layout(id, 0, 2, 1, false);
  part1.push_back(request[1392]);
  std::vector<uint8_t> resend = layout(id, 1, 2, 0, false);  // RESPONSE, then the list {1}
  for (uint8_t b : {0x5B, 0, 0, 0, 1, 0, 0, 0, 1, 0x5D}) resend.push_back(b);
  EXPECT_EQ(sent[0].raw, part0);
  EXPECT_EQ(sent[1].raw, part1);
  EXPECT_EQ(sent[2].raw, layout(id, 2, 2, 0, false));  // REQUEST: the number of request parts
  EXPECT_EQ(sent[3].raw, resend);
  EXPECT_EQ(sent[4].raw, layout(id, 4, 0, 0, false));  // ACK: no request parts held any more

  // An empty one-way request is one DATA datagram of the header alone.
  socket_->sent.clear();
  EXPECT_FALSE(invoke({}, true));
  ASSERT_EQ(socket_->sent.size(), 1u);
  EXPECT_EQ(socket_->sent[0].raw, layout(socket_->sent[0].header.id, 0, 1, 0, true));
}

// Sends that all fail leave the socket unbound, and its receives fail at once; the
// invocation still keeps the schedule of a silent server, as if the datagrams were lost.
TEST_F(ClientTest, FailingSendsKeepTheSilentSchedule) {
  client().set_buffer_sizes(0, 0);
  socket_->refuse = [](const Sent&) { return UDPSocket::kSendFailed; };
  socket_->unbound_until_sent = true;
  EXPECT_FALSE(invoke({'q'}));
  EXPECT_NEAR(since_start(VThread::now()), 6.4, 0.01);
  const std::string log = lines_.get();
  EXPECT_THAT(log, HasSubstr(" FAILED to send [V2;DATA;"));
  EXPECT_THAT(log, HasSubstr(" FAILED to send [V2;REQUEST;"));
  EXPECT_THAT(log,
              HasSubstr(" request had too many retries with no response after 6 receives at "));
}

TEST_F(ClientTest, AStrayDatagramResetsTheSilenceCountButNotTheInterval) {
  client();
  script_ = [polls = 0](const Sent& s, ScriptedSocket& sock) mutable {
    if (s.header.kind == kRequest && ++polls == 3)
      sock.inbox.push_back(bodiless(Id{1, 2, 3, 4, 5}, kNak));
  };
  EXPECT_FALSE(invoke({'q'}));
  const std::vector<Sent> polls = sent_of(kRequest);
  // Polls 1-3 as usual; the stray after poll 3 restarts the count of silent waits, so
  // there are more polls, still spaced by the doubled interval.
  ASSERT_GT(polls.size(), 5u);
  EXPECT_NEAR(VThread::to_seconds(polls[3].at - polls[2].at), 0.8, 0.002);
}

TEST_F(ClientTest, AnswersFromAnotherHostAreStrays) {
  client(0.2, 2, 300).set_buffer_sizes(0, 0);
  socket_->from_other_host = true;
  script_ = respond_with({'x'});
  EXPECT_FALSE(invoke({'q'}));
  EXPECT_EQ(finder_.invalidations, 1);
}

TEST_F(ClientTest, TimeoutShorterThanTheScheduleEndsWithTheTimeoutMessage) {
  client(0.2, 5, 1.0);
  EXPECT_FALSE(invoke({'q'}));
  const std::string log = lines_.get();
  EXPECT_THAT(log, HasSubstr(" request invocation timeout after "));
  EXPECT_THAT(log, Not(HasSubstr("too many retries")));
  EXPECT_EQ(finder_.invalidations, 1);
}

TEST_F(ClientTest, ResponsePhaseSilenceAndTimeout) {
  client(0.2, 2, 300);
  // The first part of two arrives, then nothing.
  script_ = [](const Sent& s, ScriptedSocket& sock) {
    if (s.header.kind == kData) sock.inbox.push_back(data_part(s.header.id, 0, 2, {'a'}));
  };
  EXPECT_FALSE(invoke({'q'}));
  EXPECT_THAT(lines_.get(), HasSubstr(" response had too many retries with no response after "));
  EXPECT_EQ(sent_of(kResponse).size(), 2u);
  EXPECT_EQ(finder_.invalidations, 1);
}

TEST_F(ClientTest, BackoffDoublesTheIntervalSleepsAndGivesUp) {
  client();
  script_ = [](const Sent& s, ScriptedSocket& sock) {
    if (s.header.kind == kData) sock.inbox.push_back(bodiless(s.header.id, kBackoff));
  };
  EXPECT_FALSE(invoke({'q'}));
  EXPECT_THAT(lines_.get(), HasSubstr(" backoff 0.4\n"));
  // The reply came at once; the client slept the doubled interval.
  EXPECT_NEAR(since_start(VThread::now()), 0.4, 0.002);
  EXPECT_EQ(finder_.invalidations, 1);
}

TEST_F(ClientTest, NothingIsSentWhenTheFinderFindsNothing) {
  client();
  finder_.found = false;
  EXPECT_FALSE(invoke({'q'}));
  EXPECT_EQ(opened_, 0);
  EXPECT_EQ(finder_.invalidations, 0);
}

TEST_F(ClientTest, ALargeResponseClosesTheSocket) {
  client();
  script_ = respond_with(request_of(1000001), 60000);
  auto response = invoke({'q'});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->available(), 1000001u);
  EXPECT_FALSE(client_->has_socket());
  EXPECT_THAT(lines_.get(), HasSubstr(" closing socket"));
  script_ = respond_with(request_of(10));
  ASSERT_TRUE(invoke({'q'}));
  EXPECT_EQ(opened_, 2);
  EXPECT_TRUE(client_->has_socket());
}

TEST_F(ClientTest, FixedAddressFormAcksOneWayAndKeepsTheSocketSizes) {
  client().set_buffer_sizes(1 << 16, 1 << 17);
  EXPECT_EQ(socket_->buffer_sizes, std::make_pair(1 << 16, 1 << 17));
  std::vector<uint8_t> request = request_of(10);
  VType::ExternalMemoryBuffer b(10, request.data(), 10, false);
  EXPECT_FALSE(client_->invoke(kRemote, b, true));
  const std::vector<Sent> acks = sent_of(kAck);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].header.count, 0);
  EXPECT_TRUE(acks[0].header.oneway);
}

TEST_F(ClientTest, LocalServerGetsBigPartsAndRefusalsSwitchTheBoostOff) {
  client();
  finder_.address = InetAddress{ipv4(127, 0, 0, 1), net_port(7000)};
  TEST_reset_local_boost(true, 0);
  // Every DATA send is refused for lack of buffers.
  socket_ = nullptr;
  script_ = nullptr;
  // Open the socket first so that the refusal hook can be installed.
  client_->set_buffer_sizes(0, 0);
  socket_->refuse = [](const Sent& s) {
    return s.header.kind == kData ? UDPSocket::kNoBuffers : 0;
  };
  UDPSocket health(16);  // where the refusals are reported
  ASSERT_TRUE(health.join(InetAddress("239.255.255.252", 12019)));
  EXPECT_FALSE(invoke(request_of(11 * 65419)));  // 11 local parts, all refused
  EXPECT_EQ(no_buffer_refusals(), 11u);
  int reports = 0;
  VType::DynamicMemoryBuffer event(2048);
  InetAddress from;
  while (reports < 11 && health.receive(event, from, VThread::now() + from_seconds(2))) {
    const std::string text(event.data(), event.data() + event.length());
    if (text.find("rpc_send_no_buffers") != std::string::npos &&
        text.find("127.0.0.1:40000") != std::string::npos) {
      ++reports;
    }
  }
  EXPECT_EQ(reports, 11);
  EXPECT_FALSE(local_boost_enabled());
  EXPECT_FALSE(is_local_destination(finder_.address));
  const std::string log = lines_.get();
  EXPECT_THAT(
      log,
      HasSubstr("warning: Detected repeated failure to send with ENOBUFS - disabling local boost"));
  EXPECT_THAT(log, HasSubstr(" at up to 960000Kbps"));
  EXPECT_THAT(log, HasSubstr(" FAILED to send [V2;DATA;"));
  // The next invocation uses normal parts and rates.
  socket_->refuse = nullptr;
  script_ = respond_with({'k'});
  ASSERT_TRUE(invoke(request_of(2 * 1392)));
  EXPECT_EQ(sent_of(kData).size(), 2u);
  EXPECT_THAT(lines_.get(), HasSubstr(" at up to 48000Kbps"));
}

TEST_F(ClientTest, SendAtRatePacesByTheFirstPartAndSkipsIndicesBeyondTheParts) {
  client().set_buffer_sizes(0, 0);
  std::vector<uint8_t> request = request_of(2 * 1392 + 10);
  VType::ExternalMemoryBuffer b(static_cast<uint32_t>(request.size()), request.data(),
                                static_cast<uint32_t>(request.size()), false);
  InvokeBase invoke(1472);
  invoke.split_request(b, false);
  const Id id{1, 2, 3, 4, 5};
  // (1392 + 40) bytes per 10 ms, whatever the size of the parts sent.
  const Time start = VThread::now();
  EXPECT_TRUE(send_at_rate(invoke, {2, 1, 3, 7}, *socket_, kRemote, id, 143200, false, false));
  ASSERT_EQ(socket_->sent.size(), 2u);
  EXPECT_EQ(socket_->sent[0].header.index, 1);
  EXPECT_EQ(socket_->sent[0].at, start);
  EXPECT_EQ(socket_->sent[1].header.index, 2);
  EXPECT_EQ(socket_->sent[1].payload.size(), 10u);
  EXPECT_EQ(socket_->sent[1].header.count, 3);
  EXPECT_NEAR(VThread::to_seconds(socket_->sent[1].at - start), 0.01, 1e-6);
  // An empty set sends nothing and still succeeds; no parts at all also succeeds.
  EXPECT_TRUE(send_at_rate(invoke, {}, *socket_, kRemote, id, 143200, false, false));
  invoke.clear_parts();
  EXPECT_TRUE(send_at_rate(invoke, {0}, *socket_, kRemote, id, 143200, false, false));
  EXPECT_EQ(socket_->sent.size(), 2u);
}

// The boost's settings, each in a child process with parameters of its own.
int boost_with(const std::string& lines, bool expect_on, int32_t expect_factor) {
  port::TestMachineFile config(lines);
  const InetAddress loopback{ipv4(127, 0, 0, 1), net_port(7000)};
  if (local_boost_enabled() != expect_on || is_local_destination(loopback) != expect_on) return 2;
  if (local_boost_factor() != expect_factor) return 3;
  // Another host is never local.
  if (is_local_destination(kRemote)) return 4;
  return 0;
}

TEST(LocalBoost, FollowsItsSettings) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(boost_with("", true, 20)), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::_Exit(boost_with("disable_local_mode: 1\n", false, 20)),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::_Exit(boost_with("local_mode_boost: 3\n", true, 3)),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace VIO
