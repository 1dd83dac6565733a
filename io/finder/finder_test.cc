/*
 * Runs whole searches over sockets and judges them from outside: by the result, the time taken,
 * the monitor lines, and the requests a listener on the multicast group receives. Threads in the
 * tests play the answering service or relay, and drain() decodes what the listener heard after the
 * search has ended. Each test has a group port of its own, so datagrams of one test do not turn up
 * in another. The timings are real, so the bounds leave room for early wakes and slow machines.
 */
#include "vornhalt/io/finder/finder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vornhalt/io/finder/finder_packet.h"
#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/port/udp.h"
#include "vornhalt/testing/loopback_guard_gtest.h"
#include "vornhalt/testing/test_machine_file.h"
#include "vornhalt/testing/ttl_listener.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"
#include "vornhalt/util/monitor_output.h"
#include "vornhalt/util/monitor_registry.h"

namespace VIO {
namespace {

using VThread::from_seconds;
using VThread::now;
using VThread::Time;

constexpr uint32_t kGroup = ipv4(239, 195, 255, 255);
constexpr uint32_t kLoopback = ipv4(127, 0, 0, 1);

// A socket's wait counts whole milliseconds, so a search may end that much before its
// timeout.
constexpr double kWakeEarly = 0.002;

// Short cycles: 0.2 s each, three to a search, as the defaults make three of 1 s.
FinderSettings short_settings(uint16_t port) {
  // The port is the caller's because tests must not share a group address. With min_ttl 4,
  // doubling gives 8 and then 16, which is also max_ttl, so three cycles are enough to see the
  // whole climb.
  FinderSettings s;
  s.backoff_interval = from_seconds(0.01);
  s.timeout = from_seconds(0.6);
  s.retry_interval = from_seconds(0.2);
  s.group = InetAddress(kGroup, net_port(port));
  s.min_ttl = 4;
  s.max_ttl = 16;
  return s;
}

// What a listener on the group saw of one datagram.
struct Seen {
  FinderDatagram what;
  FinderPacket packet;
  int ttl;
};

// Empties the listener's queue in order of arrival. With the default wait of 0 it takes just what
// is already there, so call it once the search is over. The buffer borrows the bytes of `d`, which
// live for one turn of the loop; the decoded packet owns its name and can be kept.
std::vector<Seen> drain(port::TtlListener& listener, int wait_ms = 0) {
  std::vector<Seen> seen;
  while (auto d = listener.receive(wait_ms)) {
    VType::ExternalMemoryBuffer buffer(static_cast<uint32_t>(d->bytes.size()), d->bytes.data(),
                                       static_cast<uint32_t>(d->bytes.size()), false);
    VType::MemorySource source(&buffer, false);
    Seen s;
    s.what = get_finder_packet(source, s.packet);
    s.ttl = d->ttl;
    seen.push_back(std::move(s));
  }
  return seen;
}

// Leaves out responses, which the listener also hears when a service answers to the group.
std::vector<Seen> requests(const std::vector<Seen>& seen) {
  std::vector<Seen> out;
  for (const Seen& s : seen)
    if (s.what == FinderDatagram::kRequest) out.push_back(s);
  return out;
}

// One datagram of a response, sent from its own socket.
void send_response(UDPSocket& socket, const std::string& name, const InetAddress& service,
                   const InetAddress& to) {
  // A failed ASSERT leaves just this function, before anything is sent; the calling thread goes
  // on.
  VType::DynamicMemoryBuffer buffer(64);
  VType::MemorySink sink(&buffer, false);
  ASSERT_TRUE(put_finder_response(sink, name, service));
  socket.send(buffer, to);
}

TEST(FinderTest, NoAnswerEndsAfterTheTimeoutWithTtlRisingPerCycle) {
  struct Case {
    int min_ttl;
    double timeout;
    std::vector<int> ttls;  // of each cycle's request, as the group receives it
  } cases[] = {
      // The first request goes out with the join's 16; then 2 x min, doubling, capped.
      {4, 0.6, {16, 8, 16}},
      {2, 0.8, {16, 4, 8, 16}},
  };
  const uint16_t port = 42101;
  for (const Case& c : cases) {
    // The listener must be in the group before the search starts, or it would miss the first
    // request. A new one for each case keeps the time-to-live lists apart.
    port::TtlListener listener(kGroup, port);
    ASSERT_TRUE(listener.ok());
    FinderSettings settings = short_settings(port);
    settings.min_ttl = c.min_ttl;
    settings.timeout = from_seconds(c.timeout);
    Finder finder(settings);
    // A recognisable address, so that a failed search overwriting `out` would be noticed.
    InetAddress out(kLoopback, net_port(1));
    const Time start = now();
    EXPECT_FALSE(finder.find("silent", out, true));
    const double took = VThread::to_seconds(now() - start);
    EXPECT_GE(took, c.timeout - kWakeEarly);
    EXPECT_LT(took, c.timeout + 1.0);
    EXPECT_EQ(out, InetAddress(kLoopback, net_port(1)));  // no response: untouched

    // One entry per cycle: 0.6 s at 0.2 s each gives three requests, 0.8 s gives four.
    std::vector<int> ttls;
    for (const Seen& r : requests(drain(listener))) {
      EXPECT_EQ(r.packet.name, "silent");
      EXPECT_FALSE(r.packet.has_address);
      ttls.push_back(r.ttl);
    }
    EXPECT_EQ(ttls, c.ttls) << "min_ttl " << c.min_ttl;
  }
}

// The prefix ends at 15 bytes or at its first zero byte, whichever comes first: the 19-byte prefix
// loses "fXYZ", and "ab\0cd" counts as "ab". The name itself is appended uncut. Each case is
// checked both on finder_full_name and on the request that is really sent.
TEST(FinderTest, FullNameCarriesThePrefixCutTo15Bytes) {
  struct Case {
    std::string prefix;
    std::string full;
  } cases[] = {
      {"", "svc"},
      {"0123456789abcde", "0123456789abcdesvc"},
      {"0123456789abcdefXYZ", "0123456789abcdesvc"},
      {std::string("ab\0cd", 5), "absvc"},
  };
  const uint16_t port = 42102;
  for (const Case& c : cases) {
    EXPECT_EQ(finder_full_name(c.prefix, "svc"), c.full);
    port::TtlListener listener(kGroup, port);
    ASSERT_TRUE(listener.ok());
    FinderSettings settings = short_settings(port);
    settings.prefix = c.prefix;
    // A timeout as long as one cycle makes the search send exactly one request.
    settings.timeout = settings.retry_interval = from_seconds(0.05);
    Finder finder(settings);
    InetAddress out;
    EXPECT_FALSE(finder.find("svc", out, true));
    const std::vector<Seen> sent = requests(drain(listener));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].packet.name, c.full);
  }
}

// Responses that answer someone else's request, arriving while the search only
// listens, end it before it asks.
TEST(FinderTest, PassivePhaseTakesAResponseWithoutAsking) {
  const uint16_t port = 42103;
  const InetAddress group(kGroup, net_port(port));
  for (bool use_sender : {true, false}) {
    port::TtlListener listener(kGroup, port);
    ASSERT_TRUE(listener.ok());
    // Set by the test's thread and read by the service's, hence atomic.
    std::atomic<bool> done{false};
    std::thread service([&] {
      UDPSocket socket(16);
      // Advertises 0.0.0.0: the finder takes the sender's host when asked to.
      for (int i = 0; i < 400 && !done; ++i) {
        send_response(socket, "other", InetAddress(ipv4(10, 0, 0, 1), net_port(1)), group);
        send_response(socket, "svc", InetAddress(0, net_port(5000)), group);
        VThread::sleep(from_seconds(0.005));
      }
    });
    FinderSettings settings = short_settings(port);
    // The listening phase is long compared with the 5 ms between responses, so the answer arrives
    // well before the search would start to ask.
    settings.backoff_interval = from_seconds(2.0);
    settings.timeout = from_seconds(3.0);
    Finder finder(settings);
    InetAddress out;
    const bool found = finder.find("svc", out, use_sender);
    // Stop and join the service before the assertion: a failed ASSERT_TRUE returns from the test,
    // and destroying a thread that is still joinable ends the process.
    done = true;
    service.join();
    ASSERT_TRUE(found);
    EXPECT_EQ(out, InetAddress(use_sender ? kLoopback : 0, net_port(5000)));
    EXPECT_TRUE(requests(drain(listener)).empty());
  }
}

// One Finder is shared by three threads. Run one after another, their searches need at least 3 x
// 0.098 = 0.294 s; run together they would be done after about 0.1 s.
TEST(FinderTest, SearchesOfSeveralThreadsRunOneAtATime) {
  const uint16_t port = 42104;
  FinderSettings settings = short_settings(port);
  settings.timeout = from_seconds(0.1);
  settings.retry_interval = from_seconds(0.05);
  Finder finder(settings);
  constexpr int kThreads = 3;
  const Time start = now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      InetAddress out;
      EXPECT_FALSE(finder.find("nobody", out, true));
    });
  for (auto& t : threads) t.join();
  // Each search takes its full timeout; run together they would end after one.
  EXPECT_GE(VThread::to_seconds(now() - start), kThreads * (0.1 - kWakeEarly));
}

// The lines of the "advert" and "warning" channels, kept from the process's other
// outputs while it lives.
class CapturedLines : public VUtil::MonitorOutput {
 public:
  // Detaching here, in the derived destructor, happens while `lines` still exists; members are
  // destroyed only after this body has run.
  ~CapturedLines() override { detach(); }
  CapturedLines() { VUtil::MonitorRegistry::instance().enable("advert"); }
  void write_line(std::string_view channel, std::string_view line) override {
    lines.push_back(std::string(channel) + ": " + std::string(line));
  }
  bool claims_channel(std::string_view channel) override {
    return channel == "advert" || channel == "warning";
  }
  // Whether `expected` occur in this order (other lines may come between).
  bool in_order(const std::vector<std::string>& expected) const {
    // `next` is the first expected line not yet seen, and a captured line can satisfy only that
    // one. An expected line listed twice therefore has to occur twice, as "waiting" does in
    // TraceOfASearch.
    size_t next = 0;
    for (const std::string& line : lines)
      if (next < expected.size() && line == expected[next]) ++next;
    return next == expected.size();
  }
  std::vector<std::string> lines;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// The service answers only after it has heard a request, so the search has to pass from listening
// to asking. Should the service join the group late, a request of a later cycle still reaches it,
// and in_order() passes over the repeated lines.
TEST(FinderTest, TraceOfASearch) {
  const uint16_t port = 42108;
  const InetAddress group(kGroup, net_port(port));
  CapturedLines captured;
  std::thread service([&] {
    UDPSocket socket(16);
    ASSERT_TRUE(socket.join(group));
    VType::DynamicMemoryBuffer in(0);
    InetAddress from;
    FinderPacket request;
    // One deadline for the whole loop, not per datagram, so other traffic cannot keep the thread
    // waiting beyond two seconds.
    const Time give_up = now() + from_seconds(2);
    while (socket.receive(in, from, give_up)) {
      VType::MemorySource source(&in, false);
      if (get_finder_packet(source, request) == FinderDatagram::kRequest) break;
    }
    send_response(socket, "svc", InetAddress(kLoopback, net_port(6000)), group);
  });
  Finder finder(short_settings(port));
  InetAddress out;
  const bool found = finder.find("svc", out, true);
  service.join();
  ASSERT_TRUE(found);
  EXPECT_TRUE(captured.in_order({
      "advert: Finder::receive waiting",
      "advert: Finder::find sending request for svc",
      "advert: Finder::request 239.195.255.255:42108 protocol 3 id 1 name svc",
      "advert: Finder::find receiving responses for svc",
      "advert: Finder::receive waiting",
      "advert: Finder::receive received protocol 3 id 1",  // its own request
      "advert: Finder::receive received protocol 3 id 2",
      "advert: Finder::receive received name svc addr 127.0.0.1:6000",
      "advert: Finder::find success for svc at 127.0.0.1:6000",
  })) << joined(captured.lines);

  // The second search starts from an empty record, so the lines of the first cannot satisfy it. It
  // has a single cycle, yet the rise from 4 to 8 is still expected in the trace.
  captured.lines.clear();
  FinderSettings one_cycle = short_settings(port);
  one_cycle.timeout = one_cycle.retry_interval;
  Finder failing(one_cycle);
  EXPECT_FALSE(failing.find("nobody", out, true));
  EXPECT_TRUE(captured.in_order({"advert: Finder::find sending request for nobody",
                                 "advert: Finder::find escalating request ttl to 8"}))
      << joined(captured.lines);
}

TEST(FinderTest, UnbindableGroupPortFailsAfterAPause) {
  const uint16_t port = 42105;
  CapturedLines captured;
  // A socket that holds the port without allowing reuse keeps the finder from binding it.
  port::SocketHandle holder = port::udp_open();
  ASSERT_TRUE(port::udp_bind(holder, 0, net_port(port)).ok());
  Finder finder(short_settings(port));
  InetAddress out;
  const Time start = now();
  EXPECT_FALSE(finder.find("svc", out, true));
  // The pause is about one second; 0.99 allows for waking slightly early.
  EXPECT_GE(VThread::to_seconds(now() - start), 0.99);
  // Compared for equality, not with in_order(): a single warning and no "advert" line means the
  // search gave up before it waited or sent anything.
  EXPECT_EQ(captured.lines,
            std::vector<std::string>{"warning: Finder: failed to bind to 239.195.255.255:42105"});
  port::udp_close(holder);
}

// With relays the search binds an ephemeral port, skips the listening phase, starts at
// the minimum time-to-live and asks the group and every relay, naming its own port for
// the answer.
TEST(FinderTest, RelayModeAsksGroupAndRelaysWithAReplyAddress) {
  const uint16_t port = 42106;
  UDPSocket relay(16);
  // Port 0 lets the system choose; the finder is then told the port actually given through
  // local_address().
  ASSERT_TRUE(relay.bind(0));
  port::TtlListener listener(kGroup, port);
  ASSERT_TRUE(listener.ok());

  FinderSettings settings = short_settings(port);
  settings.backoff_interval = from_seconds(2.0);  // would be felt if it were used
  settings.proxies = {InetAddress(kLoopback, relay.local_address().port)};
  Finder finder(settings);

  std::thread answer([&] {
    VType::DynamicMemoryBuffer in(0);
    InetAddress from;
    if (!relay.receive(in, from, now() + from_seconds(2.0))) return;
    VType::MemorySource source(&in, false);
    FinderPacket request;
    if (get_finder_packet(source, request) != FinderDatagram::kRequest || !request.has_address)
      return;
    // The port named in the request is the one it was sent from, so the search listens for the
    // answer on its sending socket.
    EXPECT_EQ(request.address.port, from.port);
    InetAddress reply = request.address;
    // A request may name host 0 with a real port. The relay then fills in the host it saw as the
    // sender, and the answer goes straight there instead of to the group.
    if (reply.address == 0) reply.address = from.address;
    send_response(relay, "svc", InetAddress(kLoopback, net_port(6000)), reply);
  });
  InetAddress out;
  const Time start = now();
  const bool found = finder.find("svc", out, true);
  // Join before the assertion, since a failed one returns while the thread would still be
  // joinable.
  answer.join();
  ASSERT_TRUE(found);
  EXPECT_LT(VThread::to_seconds(now() - start), 1.0);
  EXPECT_EQ(out, InetAddress(kLoopback, net_port(6000)));

  const std::vector<Seen> to_group = requests(drain(listener));
  // The answer comes within the first cycle, so the group gets one request. Its time-to-live is
  // min_ttl, 4, where a search without relays would begin with 16.
  ASSERT_EQ(to_group.size(), 1u);
  EXPECT_EQ(to_group[0].ttl, 4);
  EXPECT_TRUE(to_group[0].packet.has_address);
}

// multicast_ttl, when set, is the time-to-live of every request of every cycle.
int search_with_forced_ttl() {
  // The exit codes tell the failures apart: 2 for the configuration, 3 for the listener, 4 for an
  // unexpected answer, 5 for a wrong time-to-live.
  port::TestMachineFile config("multicast_ttl: 7\n");
  if (!config.ok()) return 2;

  const uint16_t port = 42107;
  port::TtlListener listener(kGroup, port);
  if (!listener.ok()) return 3;
  Finder finder(short_settings(port));
  InetAddress out;
  if (finder.find("svc", out, true)) return 4;
  std::vector<int> ttls;
  for (const Seen& r : requests(drain(listener))) ttls.push_back(r.ttl);
  // 7 is none of the values the usual climb gives (16, 8, 16), so a cycle that ignored the
  // parameter would show.
  return ttls == std::vector<int>{7, 7, 7} ? 0 : 5;
}

TEST(FinderTest, MulticastTtlOverridesEveryCycle) {
  // The threadsafe style runs the test binary anew for the child, so the parameter is read in a
  // process where no earlier test has run. _Exit then ends it without running static destructors.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(search_with_forced_ttl()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace VIO
