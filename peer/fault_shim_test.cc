/*
 * Checks that the fault shim draws repeatable fates and carries them out on real loopback sockets.
 * The first tests turn a plan's fates into a string and compare strings, so seeds, stream names
 * and percentages are tested without a network. The socket tests send numbered one-byte datagrams
 * through a pair of sockets with faults on one side only, then compare the list of numbers that
 * arrived. In these the receiver is bound first, because its port is the destination, and all
 * sends finish before draining starts.
 */
#include "vornhalt/peer/fault_shim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/testing/loopback_guard_gtest.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"

namespace VPeer {
namespace {

using VIO::InetAddress;

// The arguments follow the field order, not the order in which fates are tested: faults(7, 30, 0,
// 0, 50, 80) drops 30% and delays 50% by up to 80 ms. Values are stored as given, without the
// clamping of from_options.
FaultSettings faults(uint64_t seed, int drop, int duplicate, int reorder, int delay,
                     int delay_ms = 50) {
  FaultSettings s;
  s.seed = seed;
  s.drop_percent = drop;
  s.duplicate_percent = duplicate;
  s.reorder_percent = reorder;
  s.delay_percent = delay;
  s.delay_ms = delay_ms;
  return s;
}

// Takes the plan by value, so each call reads the stream from where the caller's plan stands and
// leaves that plan unmoved. One datagram gives one letter, plus '2' when duplicated: "d2" is a
// delayed datagram with a second copy.
std::string fates(FaultPlan plan, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    const FaultPlan::Fate f = plan.next();
    out += f.drop ? 'x' : f.delay != 0 ? 'd' : f.reorder ? 'r' : '.';
    if (f.duplicate) out += '2';
  }
  return out;
}

TEST(FaultPlan, FatesFollowTheSeedAndTheStreamName) {
  const FaultSettings s = faults(42, 20, 20, 20, 20);
  EXPECT_EQ(fates(FaultPlan(s, "a.send"), 200), fates(FaultPlan(s, "a.send"), 200));
  EXPECT_NE(fates(FaultPlan(s, "a.send"), 200), fates(FaultPlan(s, "a.receive"), 200));
  EXPECT_NE(fates(FaultPlan(s, "a.send"), 200),
            fates(FaultPlan(faults(43, 20, 20, 20, 20), "a.send"), 200));
  EXPECT_EQ(fates(FaultPlan(faults(42, 0, 0, 0, 0), "a"), 50), std::string(50, '.'));
  // A dropped datagram draws no duplicate, even at 100%; otherwise this would read "x2x2x2x2x2".
  EXPECT_EQ(fates(FaultPlan(faults(42, 100, 100, 0, 0), "a"), 5), "xxxxx");
}

TEST(FaultPlan, PercentagesAndDelaysHoldOverManyDatagrams) {
  FaultPlan plan(faults(7, 30, 0, 0, 50, 80), "rates");
  int dropped = 0;
  int delayed = 0;
  for (int i = 0; i < 2000; ++i) {
    const FaultPlan::Fate f = plan.next();
    dropped += f.drop;
    if (f.delay != 0) {
      ++delayed;
      // Times are in nanoseconds, so a delay_ms of 80 must give between 40 and 80 million.
      EXPECT_GE(f.delay, 40 * 1000000);
      EXPECT_LE(f.delay, 80 * 1000000);
    }
  }
  // 30% of 2000 is 600, and half of the remaining 1400 is 700.
  EXPECT_NEAR(dropped, 600, 90);
  EXPECT_NEAR(delayed, 700, 100);  // half of the 70% not dropped
}

// A plain socket and a shim socket on loopback.
class ShimSocketTest : public ::testing::Test {
 protected:
  // A one-byte datagram holding n.
  struct datagram : VType::DynamicMemoryBuffer {
    explicit datagram(int n) : VType::DynamicMemoryBuffer(4) {
      data()[0] = static_cast<uint8_t>(n);
      set_length(1);
    }
  };
  static InetAddress to(VIO::UDPSocket& s) {
    return InetAddress(VIO::ipv4(127, 0, 0, 1), s.local_address().port);
  }
  // The numbers received until nothing came for `quiet` seconds.
  template <class Receiver>
  static std::vector<int> drain(Receiver& r, double quiet = 0.3) {
    // The deadline is renewed for each datagram, so `quiet` must exceed the longest hold still
    // expected, or draining ends before a held datagram is released. A datagram of the wrong
    // length shows up as -1.
    std::vector<int> got;
    VType::DynamicMemoryBuffer b(16);
    InetAddress from;
    while (r.receive(b, from, VThread::now() + VThread::from_seconds(quiet))) {
      got.push_back(b.length() == 1 ? b.data()[0] : -1);
    }
    return got;
  }
};

TEST_F(ShimSocketTest, EachFaultActsOnBothPaths) {
  struct Case {
    const char* what;
    FaultSettings settings;
    std::vector<int> expected;
  } cases[] = {
      {"none", faults(1, 0, 0, 0, 0), {1, 2, 3}},
      {"drop", faults(1, 100, 0, 0, 0), {}},
      {"duplicate", faults(1, 0, 100, 0, 0), {1, 1, 2, 2, 3, 3}},
      {"delay", faults(1, 0, 0, 0, 100, 100), {1, 2, 3}},
  };
  for (const Case& c : cases) {
    for (bool on_send : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (on_send ? " on send" : " on receive"));
      const FaultSettings none = faults(1, 0, 0, 0, 0);
      ShimSocket receiver(on_send ? none : c.settings, "test.receiver");
      ASSERT_TRUE(receiver.bind(0));
      ShimSocket sender(on_send ? c.settings : none, "test.sender");
      const VThread::Time start = VThread::now();
      for (int n = 1; n <= 3; ++n) ASSERT_TRUE(sender.send(datagram(n), to(receiver.socket())));
      while (!sender.idle()) {  // delayed datagrams leave on later calls
        VThread::sleep(VThread::from_seconds(0.005));
        sender.flush();
      }
      std::vector<int> got = drain(receiver, 0.15);
      if (c.settings.delay_percent == 100) {
        std::sort(got.begin(), got.end());  // delays of their own may reorder them
        EXPECT_GE(VThread::now() - start, VThread::from_seconds(0.05));
      }
      EXPECT_EQ(got, c.expected);
    }
  }
}

// A reordered datagram goes right after the next one, on either path.
TEST_F(ShimSocketTest, ReorderedDatagramFollowsTheNext) {
  for (bool on_send : {true, false}) {
    SCOPED_TRACE(on_send ? "on send" : "on receive");
    const std::string stream = on_send ? "test.sender.send" : "test.receiver.receive";
    // A seed whose first three fates are: held for reordering, passed, passed.
    FaultSettings s = faults(0, 0, 0, 30, 0, 2000);
    while (fates(FaultPlan(s, stream), 3) != "r..") ++s.seed;
    const FaultSettings none = faults(1, 0, 0, 0, 0);
    ShimSocket receiver(on_send ? none : s, "test.receiver");
    ASSERT_TRUE(receiver.bind(0));
    ShimSocket sender(on_send ? s : none, "test.sender");
    for (int n = 1; n <= 3; ++n) ASSERT_TRUE(sender.send(datagram(n), to(receiver.socket())));
    // The 2000 ms hold far outlasts the 0.15 s of quiet, so 1 can arrive only because 2 released
    // it, not by timeout.
    EXPECT_EQ(drain(receiver, 0.15), (std::vector<int>{2, 1, 3}));
  }
}

// The same seed gives the same run: which datagrams arrive, how often, in what order.
TEST_F(ShimSocketTest, RunReplaysFromItsSeed) {
  auto run = [&](uint64_t seed) {
    // No delays here, since their release depends on the clock. A datagram held for reordering
    // with none after it leaves after 200 ms, within the 0.3 s that drain waits.
    ShimSocket receiver(faults(seed, 15, 15, 15, 0, 200), "replay.receiver");
    EXPECT_TRUE(receiver.bind(0));
    VIO::UDPSocket sender(16);
    for (int n = 1; n <= 40; ++n) EXPECT_TRUE(sender.send(datagram(n), to(receiver.socket())));
    return drain(receiver);
  };
  const std::vector<int> first = run(99);
  EXPECT_EQ(run(99), first);
  EXPECT_NE(run(100), first);
  std::vector<int> in_order;
  for (int n = 1; n <= 40; ++n) in_order.push_back(n);
  EXPECT_NE(first, in_order);  // the faults did something
}

}  // namespace
}  // namespace VPeer
