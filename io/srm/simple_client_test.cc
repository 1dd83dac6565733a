#include "vornhalt/io/srm/simple_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vornhalt/io/srm/srm_receiver.h"
#include "vornhalt/testing/srm_test_transport.h"
#include "vornhalt/thread/fatal.h"
#include "vornhalt/type/byte_order.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"
#include "vornhalt/util/monitor_output.h"
#include "vornhalt/util/monitor_registry.h"

namespace VIO {
namespace {

// The "warning" and "fatal" lines written while it lives.
class Lines : public VUtil::MonitorOutput {
 public:
  ~Lines() override { detach(); }
  void write_line(std::string_view channel, std::string_view line) override {
    lines.push_back(std::string(channel) + ": " + std::string(line));
  }
  bool claims_channel(std::string_view channel) override {
    return channel == "warning" || channel == "fatal";
  }
  std::vector<std::string> lines;
};

// A socket whose bind and join succeed or fail as told, and whose receive reports
// `receive_error`.
class ScriptedSocket final : public SRMGroupSocket {
 public:
  ScriptedSocket(bool bind_ok, bool join_ok, int32_t receive_error)
      : bind_ok_(bind_ok), join_ok_(join_ok), error_(receive_error) {}
  bool bind(uint16_t) override { return bind_ok_; }
  bool join(const InetAddress&) override { return join_ok_; }
  bool receive(VType::DynamicMemoryBuffer&, InetAddress&, VThread::Time) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return false;
  }
  int32_t error() const override { return error_; }
  InetAddress local_address() const override { return {}; }
  bool set_buffer_sizes(int32_t, int32_t) override { return true; }

 private:
  bool bind_ok_;
  bool join_ok_;
  int32_t error_;
};

const InetAddress kGroup(ipv4(239, 9, 9, 20), net_port(7420));
const SRMReceiverSettings kSettings{VThread::from_seconds(10), 4, true};

SRMTransport scripted(RecordingNakSender& naks, bool bind_ok, bool join_ok, int32_t error = 0,
                      bool worker = false) {
  SRMTransport t = test_transport(naks);
  t.make_socket = [=] { return std::make_unique<ScriptedSocket>(bind_ok, join_ok, error); };
  t.start_worker = worker;
  return t;
}

TEST(SimpleClientTest, BindAndJoinFailuresAreWarnedAndConstructionGoesOn) {
  struct Case {
    bool bind_ok;
    bool join_ok;
    const char* warning;
  } cases[] = {
      {true, true, nullptr},
      {false, true, "warning: SRM client: failed to bind to 7420"},
      {true, false, "warning: SRM client: failed to add membership for 239.9.9.20:7420"},
  };
  for (const Case& c : cases) {
    Lines lines;
    RecordingNakSender naks;
    SRMReceiverImpl rx(kGroup, scripted(naks, c.bind_ok, c.join_ok), kSettings);
    if (c.warning == nullptr) {
      EXPECT_TRUE(lines.lines.empty());
    } else {
      EXPECT_EQ(lines.lines, std::vector<std::string>{c.warning});
    }
  }
}

std::atomic<int> fatal_calls{0};
int count_fatal() {
  ++fatal_calls;
  return 0;
}

TEST(SimpleClientTest, ReceiveOnANeverBoundSocketIsFatal) {
  Lines lines;
  fatal_calls = 0;
  VThread::set_fatal_handler(&count_fatal);
  {
    RecordingNakSender naks;
    SRMReceiverImpl rx(kGroup, scripted(naks, false, true, SRMGroupSocket::kNeverBound, true),
                       kSettings);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (fatal_calls == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  VThread::set_fatal_handler(nullptr);
  EXPECT_GE(fatal_calls.load(), 1);
  bool found = false;
  for (const std::string& l : lines.lines)
    found |= l == "fatal: SRM client unable to bind to port 7420, exiting.";
  EXPECT_TRUE(found);
}

const Id kSession{1, 2, 3, 4, 5};

// A receiver at packet 10 of kSession on `group`, with relays on `relay_port`, that has
// just learnt from a PULSE that 10 and 11 are missing and asked for them.
std::unique_ptr<SRMReceiverImpl> asking(const InetAddress& group, RecordingNakSender& naks,
                                        int32_t relay_port) {
  SRMTransport t = test_transport(naks);
  t.proxy_port = relay_port;
  auto rx = std::make_unique<SRMReceiverImpl>(group, std::move(t), kSettings);
  VType::DynamicMemoryBuffer b(32);
  VType::MemorySink sink(&b, false);
  sink.put_uint32(10);
  kSession.serialise(sink);
  VType::MemorySource source(&b, false);
  rx->set_position(source);
  SRMPacketHeader pulse;
  pulse.group = group;
  pulse.session = kSession;
  pulse.sequence = 12;
  pulse.platform_tag = srm_platform_tag();
  rx->TEST_receive(srm_datagram(pulse, SRMPacketType::pulse, {}), group);
  rx->TEST_tick();
  return rx;
}

TEST(SimpleClientTest, RelayedDatagramsKeepTheSourceTheyCarry) {
  const int32_t relay_port = 47000;
  const InetAddress relay(ipv4(10, 0, 0, 1), net_port(static_cast<uint16_t>(relay_port)));
  const InetAddress elsewhere(ipv4(10, 0, 0, 1), net_port(47001));
  RecordingNakSender naks;
  auto rx = asking(kGroup, naks, relay_port);
  ASSERT_EQ(naks.sent.size(), 1u);
  // Our own NAK, relayed back: the source it carries is our own address.
  rx->TEST_receive(naks.sent[0].bytes, relay);
  EXPECT_FALSE(rx->TEST_state().suppress_nak);
  // The same bytes from any other port take the sender's address: another receiver's.
  rx->TEST_receive(naks.sent[0].bytes, elsewhere);
  EXPECT_TRUE(rx->TEST_state().suppress_nak);
}

TEST(SimpleClientTest, NaksForAUnicastGroupGoToItsRelayPort) {
  const InetAddress unicast(ipv4(10, 1, 2, 3), net_port(7421));
  for (int32_t relay_port : {0, 47002}) {
    RecordingNakSender naks;
    auto rx = asking(unicast, naks, relay_port);
    ASSERT_EQ(naks.sent.size(), 1u);
    const InetAddress want =
        relay_port == 0 ? unicast : InetAddress(unicast.address, net_port(47002));
    EXPECT_EQ(naks.sent[0].to, want) << relay_port;
  }
  // A multicast group is asked directly whatever the relay port.
  RecordingNakSender naks;
  auto rx = asking(kGroup, naks, 47002);
  ASSERT_EQ(naks.sent.size(), 1u);
  EXPECT_EQ(naks.sent[0].to, kGroup);
}

// Notes every change of its buffer sizes as "socket: send/receive".
class BufferSizeSocket final : public SRMGroupSocket {
 public:
  BufferSizeSocket(std::vector<std::string>& log, int index) : log_(log), index_(index) {}
  bool bind(uint16_t) override { return true; }
  bool join(const InetAddress&) override { return true; }
  bool receive(VType::DynamicMemoryBuffer&, InetAddress&, VThread::Time) override { return false; }
  int32_t error() const override { return 0; }
  InetAddress local_address() const override { return {}; }
  bool set_buffer_sizes(int32_t send, int32_t receive) override {
    log_.push_back(std::to_string(index_) + ": " + std::to_string(send) + "/" +
                   std::to_string(receive));
    return true;
  }

 private:
  std::vector<std::string>& log_;
  const int index_;
};

TEST(SimpleClientTest, BufferSizesGoWithTheClientToEachNewSocket) {
  std::vector<std::string> applied;
  int sockets = 0;
  RecordingNakSender naks;
  SRMTransport t = test_transport(naks);
  t.make_socket = [&] { return std::make_unique<BufferSizeSocket>(applied, ++sockets); };
  SRMReceiverImpl rx(kGroup, std::move(t), kSettings);
  // The system's defaults (0) are left alone.
  ASSERT_TRUE(rx.rejoin(InetAddress(ipv4(239, 9, 9, 22), net_port(7422))));
  rx.configure(65536, 131072, 0);
  ASSERT_TRUE(rx.rejoin(InetAddress(ipv4(239, 9, 9, 23), net_port(7423))));
  EXPECT_EQ(applied, (std::vector<std::string>{"2: 65536/131072", "3: 65536/131072"}));
}

// Hands out one datagram at its first receive once `armed` is set, then nothing.
class OneDatagramSocket final : public SRMGroupSocket {
 public:
  OneDatagramSocket(std::vector<uint8_t> datagram, const std::atomic<bool>& armed)
      : datagram_(std::move(datagram)), armed_(armed) {}
  bool bind(uint16_t) override { return true; }
  bool join(const InetAddress&) override { return true; }
  bool receive(VType::DynamicMemoryBuffer& buffer, InetAddress& from, VThread::Time) override {
    if (datagram_.empty() || !armed_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return false;
    }
    buffer.reserve(static_cast<uint32_t>(datagram_.size()));
    std::copy(datagram_.begin(), datagram_.end(), buffer.data());
    buffer.set_length(static_cast<uint32_t>(datagram_.size()));
    from = InetAddress(ipv4(127, 0, 0, 9), net_port(7420));
    datagram_.clear();
    return true;
  }
  int32_t error() const override { return 0; }
  InetAddress local_address() const override { return {}; }
  bool set_buffer_sizes(int32_t, int32_t) override { return true; }

 private:
  std::vector<uint8_t> datagram_;
  const std::atomic<bool>& armed_;
};

TEST(SimpleClientTest, RejoinFromAnotherThreadDoesNotWaitForARunningCallback) {
  // The worker's callback waits for something the rejoining thread holds (the database
  // client rejoins holding the replica's write lock, which its callbacks need).
  BlockingCallback blocking(/*block_new_sessions=*/true);

  SRMPacketHeader h;
  h.group = kGroup;
  h.session = kSession;
  h.sequence = 1;
  h.platform_tag = srm_platform_tag();
  const uint8_t payload[] = {'x'};
  RecordingNakSender naks;
  SRMTransport t = test_transport(naks);
  t.start_worker = true;
  std::atomic<int> sockets{0};
  // The datagram comes only once the callback is in: a session that began before would
  // be announced to the callback inside add_callback, on this thread, which it blocks.
  std::atomic<bool> armed{false};
  t.make_socket = [&, datagram = srm_datagram(h, SRMPacketType::data, payload)] {
    // The first socket carries the datagram; a rejoin's socket carries nothing.
    return std::make_unique<OneDatagramSocket>(sockets++ == 0 ? datagram : std::vector<uint8_t>(),
                                               armed);
  };
  SRMReceiverImpl rx(kGroup, std::move(t), kSettings);
  rx.add_callback(&blocking);
  armed = true;
  ASSERT_TRUE(blocking.wait_inside(10));
  const InetAddress other(ipv4(239, 9, 9, 21), net_port(7421));
  std::atomic<bool> rejoined{false};
  std::thread rejoiner([&] {
    EXPECT_TRUE(rx.rejoin(other));
    rejoined = true;
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!rejoined && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool returned_while_blocked = rejoined.load();
  blocking.release();
  rejoiner.join();
  EXPECT_TRUE(returned_while_blocked);
  // The worker takes the new group once the callback has returned.
  const auto taken = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (rx.group() != other && std::chrono::steady_clock::now() < taken)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(rx.group(), other);
  EXPECT_EQ(sockets.load(), 2);
  rx.remove_callback(&blocking);
}

// A stream whose datagrams (empty, so dropped) arrive every `period`, whatever the
// deadlines; a receive whose deadline comes first waits for it and returns nothing.
class StreamSocket final : public SRMGroupSocket {
 public:
  explicit StreamSocket(VThread::Time period) : period_(period), next_(VThread::now() + period) {}
  bool bind(uint16_t) override { return true; }
  bool join(const InetAddress&) override { return true; }
  bool receive(VType::DynamicMemoryBuffer& buffer, InetAddress&, VThread::Time deadline) override {
    const bool arrives = next_ <= deadline;
    const VThread::Time until = arrives ? next_ : deadline;
    const VThread::Time left = until - VThread::now();
    if (left > 0) VThread::sleep(left);
    if (!arrives) return false;
    next_ += period_;
    buffer.set_length(0);
    return true;
  }
  int32_t error() const override { return 0; }
  InetAddress local_address() const override { return {}; }
  bool set_buffer_sizes(int32_t, int32_t) override { return true; }

 private:
  const VThread::Time period_;
  VThread::Time next_;
};

class TickTimes final : public SimpleClient {
 public:
  explicit TickTimes(SRMTransport t) : SimpleClient(kGroup, std::move(t)) { start_worker(); }
  ~TickTimes() override { stop(); }
  std::vector<VThread::Time> ticks() {
    VThread::ScopedLock l(mutex());
    return ticks_;
  }

 private:
  void on_data(const SRMPacketHeader&, std::span<const uint8_t>) override {}
  void on_pulse(const SRMPacketHeader&, std::span<const uint8_t>) override {}
  void on_nak(const SRMPacketHeader&, std::span<const uint8_t>, const InetAddress&) override {}
  void on_nav(const SRMPacketHeader&) override {}
  void on_tick() override { ticks_.push_back(VThread::now()); }
  std::vector<VThread::Time> ticks_;
};

// Receivers of one group see the same arrivals: a tick that waited for the next datagram
// would fall on an arrival in every receiver at once, and so would their NAKs for a gap.
TEST(SimpleClientTest, TicksKeepTheirIntervalWhileDatagramsArrive) {
  constexpr VThread::Time kTick = 100'000'000;  // 100 ms; datagrams every 60 ms
  RecordingNakSender naks;
  SRMTransport t = test_transport(naks);
  t.make_socket = [] { return std::make_unique<StreamSocket>(60'000'000); };
  t.tick_interval = kTick;
  t.start_worker = true;
  TickTimes client(std::move(t));
  std::this_thread::sleep_for(std::chrono::milliseconds(1150));
  const std::vector<VThread::Time> ticks = client.ticks();
  ASSERT_GE(ticks.size(), 6u);
  // Waiting for arrivals, the ticks would come every 120 ms (each on the second datagram).
  const VThread::Time mean = (ticks.back() - ticks.front()) / (ticks.size() - 1);
  EXPECT_LT(mean, kTick + 15'000'000);
}

}  // namespace
}  // namespace VIO
