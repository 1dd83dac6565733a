// The reliable multicast stream end to end: the peer's sender and the runtime's
// receivers over real sockets in the private network namespace, with the fault shim on
// both directions of the sender.
//
// VT_SRM_STREAM_MESSAGES sets the length of the long fault stream (default 400, a few
// seconds; the full run uses 100000).
#include "vornhalt/peer/srm_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vornhalt/io/srm/large_srm_receiver.h"
#include "vornhalt/peer/srm_test_stream.h"
#include "vornhalt/port/env.h"
#include "vornhalt/port/executable_path.h"
#include "vornhalt/testing/loopback_guard_gtest.h"
#include "vornhalt/testing/srm_test_transport.h"
#include "vornhalt/testing/subprocess.h"
#include "vornhalt/testing/temp_dir.h"
#include "vornhalt/type/byte_order.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VPeer {
namespace {

// test ports: 47151-47170 (scripts/check-test-ports.sh)

using Clock = std::chrono::steady_clock;

// Checks a stream as it arrives: every message exactly once, in order, byte for byte.
class StreamCheck : public VIO::SRMCallback {
 public:
  explicit StreamCheck(SRMTestStream stream) : stream_(stream) {}

  void on_data(const VIO::InetAddress&, const std::string&, const VType::MemoryBuffer& d) override {
    std::lock_guard l(m_);
    const std::vector<uint8_t> want = stream_.message(next_);
    if (d.length() != want.size() || !std::equal(want.begin(), want.end(), d.data())) {
      if (mismatch_.empty())
        mismatch_ = "message " + std::to_string(next_) + ": got " + std::to_string(d.length()) +
                    " bytes, want " + std::to_string(want.size());
    }
    ++next_;
    changed_.notify_all();
  }
  void on_failure(const VIO::InetAddress&, const std::string&) override {
    std::lock_guard l(m_);
    ++failures_;
    changed_.notify_all();
  }
  void on_new_session(const VIO::InetAddress&, const std::string&) override {
    std::lock_guard l(m_);
    ++sessions_;
    if (on_session) on_session();
    changed_.notify_all();
  }

  // Waits until `count` messages (or a failure or a mismatch) or the timeout.
  bool wait_for(uint64_t count, double seconds) {
    std::unique_lock l(m_);
    return changed_.wait_for(l, std::chrono::duration<double>(seconds),
                             [&] { return next_ >= count || failures_ > 0 || !mismatch_.empty(); });
  }

  uint64_t received() {
    std::lock_guard l(m_);
    return next_;
  }
  int failures() {
    std::lock_guard l(m_);
    return failures_;
  }
  int sessions() {
    std::lock_guard l(m_);
    return sessions_;
  }
  std::string mismatch() {
    std::lock_guard l(m_);
    return mismatch_;
  }

  std::function<void()> on_session;  // called under the check's lock, on the worker

 private:
  const SRMTestStream stream_;
  std::mutex m_;
  std::condition_variable changed_;
  uint64_t next_ = 0;
  int failures_ = 0;
  int sessions_ = 0;
  std::string mismatch_;
};

VIO::InetAddress group_at(uint16_t port) {
  return {VIO::ipv4(239, 195, 77, 9), VIO::net_port(port)};
}

SRMSenderConfig sender_config(uint16_t port) {
  SRMSenderConfig c;
  c.group = group_at(port);
  c.history = 8192;
  c.pulse_interval = VThread::from_seconds(0.05);
  return c;
}

// Gaps under 5% loss on every packet (repairs and NAKs included) may need several NAKs
// each, so the fault runs allow more retries than the default four.
VIO::SRMReceiverSettings receiver_settings(double failure_delay = 5.0, uint32_t retries = 12) {
  return {VThread::from_seconds(failure_delay), retries, false};
}

// Receivers tick four times as often as by default, so that a repair lost to the shim is
// asked for again sooner and the runs stay short.
VIO::SRMTransport fast_ticks() {
  VIO::SRMTransport t;
  t.tick_interval = VThread::from_seconds(0.05);
  return t;
}

void preset(VIO::LargeSRMReceiver& rx, const std::vector<uint8_t>& bytes = {}) {
  VType::ExternalMemoryBuffer b(static_cast<uint32_t>(bytes.size()),
                                const_cast<uint8_t*>(bytes.data()),
                                static_cast<uint32_t>(bytes.size()), false);
  VType::MemorySource source(&b, false);
  rx.set_position(source);
}

// Polls `p` until it holds or `seconds` pass.
template <class P>
bool eventually(P&& p, double seconds = 5.0) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!p()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits (bounded) until the receiver has taken the sender's current session.
bool synchronised(VIO::LargeSRMReceiver& rx, const SRMSender& sender) {
  return eventually([&] { return rx.session_text() == VIO::id_text(sender.session()); });
}

uint64_t stream_length() {
  if (std::optional<std::string> v = port::get_env("VT_SRM_STREAM_MESSAGES")) {
    const long n = std::atol(v->c_str());
    if (n > 0) return static_cast<uint64_t>(n);
  }
  return 400;
}

FaultSettings lossy(uint64_t seed) {
  FaultSettings f;
  f.seed = seed;
  f.drop_percent = 5;
  f.duplicate_percent = 1;
  f.reorder_percent = 1;
  f.delay_ms = 5;
  return f;
}

TEST(SRMStreamTest, MixedSizesUnderLossDuplicationAndReorderArriveWholeInOrder) {
  const uint64_t seed = 0x5eed0015;
  const uint64_t n = stream_length();
  SCOPED_TRACE("fault seed " + std::to_string(seed) + ", " + std::to_string(n) + " messages");
  const SRMTestStream stream{seed, 1, 200 * 1024};
  StreamCheck check(stream);
  VIO::LargeSRMReceiver rx(group_at(47151), fast_ticks(), receiver_settings());
  preset(rx);
  rx.add_callback(&check);

  SRMSender sender(sender_config(47151), lossy(seed), "stream");
  ASSERT_TRUE(sender.start());
  ASSERT_TRUE(synchronised(rx, sender));
  // A sender must not run further ahead than its history reaches: at most 20 messages
  // (under 3000 packets) are on their way at a time.
  std::thread publisher([&] {
    for (uint64_t i = 0; i < n; ++i) {
      if (i >= 20 && !check.wait_for(i - 20, 30.0)) return;
      sender.publish(stream.message(i));
    }
  });
  const bool done = check.wait_for(n, 30.0 + static_cast<double>(n) / 20.0);
  publisher.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(check.mismatch(), "");
  EXPECT_EQ(check.failures(), 0);
  EXPECT_EQ(check.received(), n);
  EXPECT_EQ(rx.dropped_messages(), 0u);
  const SRMSender::Stats s = sender.stats();
  EXPECT_GT(s.repairs, 0u);
  EXPECT_EQ(s.navs, 0u);
  // Nothing more arrives once the stream is whole.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(check.received(), n);
  rx.remove_callback(&check);
}

TEST(SRMStreamTest, NavForPacketsNoLongerHeldFailsTheReceiver) {
  SRMSenderConfig c = sender_config(47152);
  c.history = 16;
  SRMSender sender(c, {}, "nav");
  ASSERT_TRUE(sender.start());
  const std::vector<uint8_t> start = sender.position();  // sequence 1 of the session
  const uint8_t one[] = {42};
  for (int i = 0; i < 40; ++i) sender.publish_packet(one);

  // A receiver that insists on starting at packet 1, long gone.
  VIO::LargeSRMReceiver rx(group_at(47152), fast_ticks(), receiver_settings());
  StreamCheck check({});
  rx.add_callback(&check);
  preset(rx, start);
  EXPECT_TRUE(eventually([&] { return check.failures() > 0; }));
  EXPECT_GE(sender.stats().navs, 1u);
  rx.remove_callback(&check);
}

TEST(SRMStreamTest, ReceiverBehindThePulseIsRepairedFromTheSendersHistory) {
  SRMSender sender(sender_config(47159), {}, "behind");
  ASSERT_TRUE(sender.start());
  for (uint8_t i = 1; i <= 11; ++i) {
    const uint8_t p[] = {i};
    sender.publish_packet(p);
  }
  // Packets 1 .. 11 are out; the next PULSE says 12. A receiver that starts at 10 asks
  // for 10 and 11 and gets them from the sender's history.
  struct Seen : VIO::SRMCallback {
    std::mutex m;
    std::vector<uint8_t> got;
    void on_data(const VIO::InetAddress&, const std::string&,
                 const VType::MemoryBuffer& d) override {
      std::lock_guard l(m);
      got.insert(got.end(), d.data(), d.data() + d.length());
    }
    void on_failure(const VIO::InetAddress&, const std::string&) override {}
  } seen;
  VIO::SRMReceiver rx(group_at(47159), fast_ticks(), receiver_settings());
  rx.add_callback(&seen);
  std::vector<uint8_t> at = sender.position();
  VType::store_big_endian(at.data(), uint32_t{10});
  VType::ExternalMemoryBuffer b(static_cast<uint32_t>(at.size()), at.data(),
                                static_cast<uint32_t>(at.size()), false);
  VType::MemorySource source(&b, false);
  rx.set_position(source);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(seen.m);
    return seen.got.size() >= 2;
  }));
  {
    std::lock_guard l(seen.m);
    EXPECT_EQ(seen.got, (std::vector<uint8_t>{10, 11}));
  }
  EXPECT_GE(sender.stats().naks, 1u);
  EXPECT_GE(sender.stats().repairs, 2u);
  rx.remove_callback(&seen);
}

TEST(SRMStreamTest, SilentSenderFailsTheSession) {
  SRMSender sender(sender_config(47153), {}, "silence");
  ASSERT_TRUE(sender.start());
  VIO::LargeSRMReceiver rx(group_at(47153), fast_ticks(), receiver_settings(0.5, 4));
  StreamCheck check({});
  preset(rx);
  rx.add_callback(&check);
  ASSERT_TRUE(synchronised(rx, sender));
  EXPECT_EQ(check.failures(), 0);
  sender.stop();  // no more pulses
  EXPECT_TRUE(eventually([&] { return check.failures() > 0; }));
  rx.remove_callback(&check);
}

TEST(SRMStreamTest, NewSessionMidStreamIsAnnouncedAndFollowed) {
  const SRMTestStream stream{7, 1, 5000};
  SRMSender sender(sender_config(47154), lossy(99), "session");
  ASSERT_TRUE(sender.start());
  VIO::LargeSRMReceiver rx(group_at(47154), fast_ticks(), receiver_settings());
  StreamCheck check(stream);
  preset(rx);
  rx.add_callback(&check);
  ASSERT_TRUE(synchronised(rx, sender));
  const int announced = check.sessions();
  for (uint64_t i = 0; i < 30; ++i) sender.publish(stream.message(i));
  ASSERT_TRUE(check.wait_for(30, 10.0));

  // The callback restarts the stream at the start of whatever session is announced.
  check.on_session = [&] {
    VType::DynamicMemoryBuffer b(32);
    VType::MemorySink sink(&b, false);
    sink.put_uint32(1);
    sender.session().serialise(sink);
    VType::MemorySource source(&b, false);
    rx.set_position(source);
  };
  sender.new_session();
  ASSERT_TRUE(synchronised(rx, sender));
  for (uint64_t i = 30; i < 60; ++i) sender.publish(stream.message(i));
  EXPECT_TRUE(check.wait_for(60, 10.0));
  EXPECT_EQ(check.received(), 60u);
  EXPECT_EQ(check.mismatch(), "");
  EXPECT_EQ(check.failures(), 0);
  EXPECT_GE(check.sessions(), announced + 1);
  rx.remove_callback(&check);
  check.on_session = nullptr;
}

TEST(SRMStreamTest, HeldReceiverQueuesUntilReleasedThenDeliversInOrder) {
  const SRMTestStream stream{3, 1, 1000};
  SRMSender sender(sender_config(47158), lossy(3), "hold");
  ASSERT_TRUE(sender.start());
  VIO::LargeSRMReceiver rx(group_at(47158), fast_ticks(), receiver_settings());
  StreamCheck check(stream);
  preset(rx);
  rx.add_callback(&check);
  ASSERT_TRUE(synchronised(rx, sender));
  rx.set_hold(true);  // from this thread: taken up by the worker before its next packet
  for (uint64_t i = 0; i < 10; ++i) sender.publish(stream.message(i));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(check.received(), 0u);
  rx.set_hold(false);
  sender.publish(stream.message(10));
  EXPECT_TRUE(check.wait_for(11, 10.0));
  EXPECT_EQ(check.received(), 11u);
  EXPECT_EQ(check.mismatch(), "");
  EXPECT_EQ(check.failures(), 0);
  rx.remove_callback(&check);
}

TEST(SRMStreamTest, PeerProgramPublishesTheTestStreamWithFaultsFromItsCommandLine) {
  const uint64_t n = 150;
  const SRMTestStream stream{77, 1, 50000};
  StreamCheck check(stream);
  VIO::LargeSRMReceiver rx(group_at(47157), fast_ticks(), receiver_settings());
  preset(rx);
  rx.add_callback(&check);
  auto peer = port::Subprocess::start(
      {VT_BINARY_DIR "/peer/platform_peer", "srm_sender", "--srm_group=239.195.77.9",
       "--srm_port=47157", "--srm_pulse_interval=0.05", "--srm_test_start_delay=0.5",
       "--srm_test_messages=" + std::to_string(n), "--srm_test_seed=77",
       "--srm_test_max_size=50000", "--fault_seed=77", "--fault_drop=5", "--fault_duplicate=1",
       "--fault_reorder=1", "--fault_delay_ms=5"});
  ASSERT_NE(peer, nullptr);
  EXPECT_TRUE(peer->read_stderr_until(
      [](std::string_view t) { return t.find("platform_peer: ready") != std::string_view::npos; },
      20.0))
      << peer->stderr_text();
  EXPECT_TRUE(check.wait_for(n, 60.0));
  EXPECT_EQ(check.received(), n);
  EXPECT_EQ(check.mismatch(), "");
  EXPECT_EQ(check.failures(), 0);
  rx.remove_callback(&check);
}

// --- the receiver's edge cases against the scripted sender ---------------------------

// Records what reaches it, in order: each message as its text, "F" for a failure, "N"
// for a new session; and the receiver's state as its worker saw it at the last message.
class Recorder : public VIO::SRMCallback {
 public:
  explicit Recorder(VIO::SRMReceiverImpl* impl) : impl_(impl) {}

  void on_data(const VIO::InetAddress&, const std::string&, const VType::MemoryBuffer& d) override {
    std::lock_guard l(m_);
    events_.emplace_back(reinterpret_cast<const char*>(d.data()), d.length());
    state_ = impl_->TEST_state();  // on the worker: the state is its own
  }
  void on_failure(const VIO::InetAddress&, const std::string&) override { add("F"); }
  void on_new_session(const VIO::InetAddress&, const std::string&) override { add("N"); }

  std::string joined() {
    std::lock_guard l(m_);
    std::string out;
    for (const std::string& e : events_) out += (out.empty() ? "" : " ") + e;
    return out;
  }
  void clear() {
    std::lock_guard l(m_);
    events_.clear();
  }
  VIO::SRMReceiverState state() {
    std::lock_guard l(m_);
    return state_;
  }

 private:
  void add(const char* e) {
    std::lock_guard l(m_);
    events_.emplace_back(e);
  }

  VIO::SRMReceiverImpl* const impl_;
  std::mutex m_;
  std::vector<std::string> events_;
  VIO::SRMReceiverState state_{};
};

// "a a+1 ... b".
std::string run_of(uint32_t a, uint32_t b) {
  std::string out;
  for (uint32_t s = a; s <= b; ++s) out += (s == a ? "" : " ") + std::to_string(s);
  return out;
}

// One case of the table: a sender without faults and a receiver on a group of their own.
// Every message is one packet whose text is its sequence number. The sender keeps 1000
// packets and so announces the receiver's default window.
SRMSenderConfig table_config(uint16_t port) {
  SRMSenderConfig c = sender_config(port);
  c.history = 1000;
  return c;
}

class Scene {
 public:
  explicit Scene(uint16_t port) : port_(port), sender_(table_config(port), {}, "table") {}

  SRMSender& sender() { return sender_; }
  VIO::LargeSRMReceiver& rx() { return *rx_; }
  Recorder& seen() { return *rec_; }

  // A receiver with its recorder; `position` as set_position reads it.
  void make_receiver(const std::vector<uint8_t>& position) {
    // Unanswered NAKs are part of several cases: the retries allow a few seconds of them.
    rx_ = std::make_unique<VIO::LargeSRMReceiver>(group_at(port_), fast_ticks(),
                                                  receiver_settings(5.0, 100));
    rec_ = std::make_unique<Recorder>(&rx_->receiver().impl());
    rx_->add_callback(rec_.get());
    rec_->clear();  // the session announced on adding (none yet)
    preset(*rx_, position);
  }

  // Starts the sender with its periodic pulses off, and a receiver that takes the first
  // session quietly and gets packets 1 .. next - 1 (forgotten by the recorder), so that
  // its next_seq is `next`.
  bool start_at(uint32_t next) {
    make_receiver({});
    if (!sender_.start() || !synchronised(*rx_, sender_)) return false;
    sender_.set_pulsing(false);
    publish(next - 1);
    if (next > 1 && !saw(run_of(1, next - 1))) return false;
    rec_->clear();
    return true;
  }

  void publish(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      const std::string text = std::to_string(sender_.next_sequence());
      sender_.publish({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    }
  }
  // Numbers `count` packets without sending them.
  void keep(uint32_t count) {
    sender_.set_withholding(true);
    publish(count);
    sender_.set_withholding(false);
  }
  void send(std::initializer_list<uint32_t> sequences) {
    for (uint32_t s : sequences) EXPECT_TRUE(sender_.send_kept(s)) << s;
  }

  // A receiver at 10 that a PULSE tells of 10 and 11, which the sender keeps and does
  // not repair; returns once the sender has had a NAK.
  void ask_for_10_and_11() {
    EXPECT_TRUE(start_at(10));
    sender_.set_repairing(false);
    keep(2);
    EXPECT_EQ(sender_.stats().naks, 0u);  // nothing is known missing yet
    sender_.send_pulse(12);
    EXPECT_TRUE(eventually([&] { return sender_.stats().naks > 0; }));
  }

  // Whether the recorder comes to hold exactly `want`.
  bool saw(const std::string& want, double seconds = 5.0) {
    return eventually([&] { return rec_->joined() == want; }, seconds);
  }

 private:
  const uint16_t port_;
  SRMSender sender_;
  std::unique_ptr<Recorder> rec_;
  std::unique_ptr<VIO::LargeSRMReceiver> rx_;  // before the recorder goes
};

// The position set_position reads: the next sequence number and the session.
std::vector<uint8_t> position_at(const SRMSender& sender, uint32_t next) {
  std::vector<uint8_t> p = sender.position();
  VType::store_big_endian(p.data(), next);
  return p;
}

// A callback that stays inside its first on_data until released.
TEST(SRMStreamTest, ReceiverEdgeCasesAgainstTheScriptedSender) {
  struct Case {
    const char* name;
    // Drives the scene; what the recorder must end up with is returned.
    std::function<std::string(Scene&)> run;
  };
  const std::vector<Case> cases = {
      {"packets 5, 7, 6 are delivered 5, 6, 7",
       [](Scene& s) {
         EXPECT_TRUE(s.start_at(5));
         s.sender().set_repairing(false);  // only the scripted sends arrive
         s.keep(3);
         s.send({5, 7});
         EXPECT_TRUE(s.saw("5"));
         std::this_thread::sleep_for(std::chrono::milliseconds(150));
         EXPECT_EQ(s.seen().joined(), "5");  // 7 waits for 6
         s.send({6});
         return "5 6 7";
       }},
      {"duplicates, delivered or queued, are delivered once",
       [](Scene& s) {
         EXPECT_TRUE(s.start_at(5));
         s.sender().set_repairing(false);
         s.keep(3);
         s.send({5, 5, 7, 7, 6, 6, 5, 7});
         return "5 6 7";
       }},
      {"a packet 1000 ahead is queued and the gap repaired",
       [](Scene& s) {
         EXPECT_TRUE(s.start_at(1));
         s.keep(1000);
         s.publish(1);  // 1001
         return run_of(1, 1001);
       }},
      {"a packet 1001 ahead fails the session; the next pulse resynchronises",
       [](Scene& s) {
         EXPECT_TRUE(s.start_at(1));
         s.keep(1001);
         s.publish(1);  // 1002
         EXPECT_TRUE(s.saw("F"));
         s.sender().send_pulse(1003);
         s.publish(1);  // 1003
         return "F 1003";
       }},
      {"PULSE 12 at next_seq 10 asks for 10 .. 11",
       [](Scene& s) {
         s.ask_for_10_and_11();
         const SRMSender::Stats st = s.sender().stats();
         EXPECT_EQ(st.last_nak_from, 10u);
         EXPECT_EQ(st.last_nak_to, 12u);
         EXPECT_EQ(st.nak_starts, 1u);
         s.sender().set_repairing(true);
         return "10 11";
       }},
      {"another receiver's NAK 9 .. 14 at next_seq 10 suppresses exactly one own NAK",
       [](Scene& s) {
         s.ask_for_10_and_11();
         const uint64_t before = s.sender().stats().naks;
         s.sender().send_foreign_nak(9, 14);
         // The receiver goes on asking after the one tick it skips.
         EXPECT_TRUE(eventually([&] { return s.sender().stats().naks >= before + 3; }));
         s.sender().set_repairing(true);
         EXPECT_TRUE(s.saw("10 11"));
         EXPECT_EQ(s.seen().state().naks_suppressed, 1u);
         return "10 11";
       }},
      {"held packets 20 .. 30 (20 repaired while held) come with 31 after the release",
       [](Scene& s) {
         EXPECT_TRUE(s.start_at(20));
         s.rx().set_hold(true);
         s.keep(1);      // 20, asked for while held
         s.publish(10);  // 21 .. 30
         EXPECT_TRUE(eventually([&] { return s.sender().stats().repairs > 0; }));
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         EXPECT_EQ(s.seen().joined(), "");
         s.rx().set_hold(false);
         s.publish(1);  // 31
         return run_of(20, 31);
       }},
      {"a position of 25 bytes only presets",
       [](Scene& s) {
         EXPECT_TRUE(s.sender().start());
         s.sender().set_pulsing(false);
         s.publish(5);  // 1 .. 5, before the receiver
         std::vector<uint8_t> p = position_at(s.sender(), 3);
         p.resize(25);
         s.make_receiver(p);
         s.sender().send_pulse(6);
         EXPECT_TRUE(synchronised(s.rx(), s.sender()));
         s.publish(1);  // 6
         EXPECT_TRUE(s.saw("6"));
         EXPECT_EQ(s.sender().stats().naks, 0u);  // 3 .. 5 never asked for
         return "6";
       }},
      {"a position of 26 bytes is where the receiver starts",
       [](Scene& s) {
         EXPECT_TRUE(s.sender().start());
         s.sender().set_pulsing(false);
         s.publish(5);
         s.make_receiver(position_at(s.sender(), 3));
         s.sender().send_pulse(6);
         s.publish(1);
         return "3 4 5 6";
       }},
      {"remove_callback during a call returns once the call ends",
       [](Scene& s) {
         EXPECT_TRUE(s.start_at(1));
         VIO::BlockingCallback blocking;
         s.rx().receiver().add_callback(&blocking);
         s.publish(1);
         EXPECT_TRUE(blocking.wait_inside(5));
         std::atomic<bool> removed{false};
         std::thread remover([&] {
           s.rx().receiver().remove_callback(&blocking);
           removed = true;
         });
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         EXPECT_FALSE(removed.load());
         blocking.release();
         remover.join();
         EXPECT_TRUE(removed.load());
         s.publish(1);
         EXPECT_TRUE(s.saw("1 2"));
         EXPECT_EQ(blocking.calls(), 1);
         return "1 2";
       }},
  };
  uint16_t port = 47170;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene(port++);
    const std::string want = c.run(scene);
    EXPECT_TRUE(scene.saw(want)) << scene.seen().joined();
    // Nothing more follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(scene.seen().joined(), want);
  }
}

// --- two receivers in two processes ---------------------------------------------------

// The receiver half, run in a child process by the test below (skipped otherwise). It
// takes the first session it sees, checks VT_SRM_CHILD_MESSAGES messages of the stream
// seeded VT_SRM_CHILD_SEED, and reports on standard error.
TEST(SRMChildReceiver, Run) {
  const std::optional<std::string> port = port::get_env("VT_SRM_CHILD_PORT");
  if (!port) GTEST_SKIP() << "run by SRMStreamTest.TwoReceiversInTwoProcesses";
  const uint64_t n =
      std::strtoull(port::get_env("VT_SRM_CHILD_MESSAGES").value_or("0").c_str(), nullptr, 10);
  const SRMTestStream stream{
      std::strtoull(port::get_env("VT_SRM_CHILD_SEED").value_or("1").c_str(), nullptr, 10), 1,
      1000};
  StreamCheck check(stream);
  VIO::LargeSRMReceiver rx(group_at(static_cast<uint16_t>(std::atoi(port->c_str()))), {},
                           receiver_settings());
  preset(rx);
  rx.add_callback(&check);
  std::fprintf(stderr, "srm child ready\n");
  const bool done = check.wait_for(n, 60.0);
  // The counters belong to the worker: read them from inside a call.
  struct Probe : VIO::SRMCallback {
    VIO::SRMReceiverImpl* impl = nullptr;
    std::atomic<bool> read{false};
    VIO::SRMReceiverState state{};
    void on_data(const VIO::InetAddress&, const std::string&, const VType::MemoryBuffer&) override {
    }
    void on_failure(const VIO::InetAddress&, const std::string&) override {}
    void on_new_session(const VIO::InetAddress&, const std::string&) override {
      if (impl != nullptr && !read) {
        state = impl->TEST_state();
        read = true;
      }
    }
  } probe;
  probe.impl = &rx.receiver().impl();
  rx.receiver().add_callback(&probe);  // established: called at once, on this thread
  rx.receiver().remove_callback(&probe);
  std::fprintf(stderr, "srm child %s received %llu failures %d naks %llu suppressed %llu\n",
               done && check.mismatch().empty() ? "done" : "incomplete",
               static_cast<unsigned long long>(check.received()), check.failures(),
               static_cast<unsigned long long>(probe.state.naks_sent),
               static_cast<unsigned long long>(probe.state.naks_suppressed));
  rx.remove_callback(&check);
}

struct ChildReport {
  std::string text;  // what the child wrote on standard error
  bool done = false;
  uint64_t received = 0;
  uint64_t naks = 0;
  uint64_t suppressed = 0;
};

ChildReport parse_report(const std::string& text) {
  ChildReport r;
  r.text = text;
  const size_t at = text.find("srm child ");
  const size_t line = text.find("srm child d");
  const size_t incomplete = text.find("srm child incomplete");
  const size_t p = line != std::string::npos ? line : incomplete;
  if (at == std::string::npos || p == std::string::npos) return r;
  char verdict[16] = {};
  unsigned long long received = 0, naks = 0, suppressed = 0;
  int failures = 0;
  if (std::sscanf(text.c_str() + p,
                  "srm child %15s received %llu failures %d naks %llu suppressed %llu", verdict,
                  &received, &failures, &naks, &suppressed) == 5) {
    r.done = std::string(verdict) == "done" && failures == 0;
    r.received = received;
    r.naks = naks;
    r.suppressed = suppressed;
  }
  return r;
}

struct RunResult {
  std::vector<ChildReport> children;
  SRMSender::Stats sender;
};

// One stream to `receivers` child processes, each on an interface address of its own
// (127.0.0.2, 127.0.0.3, ...), as if on machines of their own.
RunResult run_children(int receivers, uint16_t port, uint64_t messages, uint64_t seed) {
  RunResult result;
  port::TempDir dir("srm_children");
  std::vector<std::unique_ptr<port::Subprocess>> children;
  for (int i = 0; i < receivers; ++i) {
    const std::string file = dir.path() + "/child" + std::to_string(i) + ".conf";
    // Gaps are asked for at the receivers' ticks only, whose phases differ.
    std::ofstream(file) << "platform_interface:127.0.0." << (2 + i) << "\n"
                        << "srm_disable_early_nak:1\n";
    children.push_back(
        port::Subprocess::start({port::executable_path(), "--gtest_filter=SRMChildReceiver.Run"},
                                {{"VCONFIG", file},
                                 {"VT_SRM_CHILD_PORT", std::to_string(port)},
                                 {"VT_SRM_CHILD_MESSAGES", std::to_string(messages)},
                                 {"VT_SRM_CHILD_SEED", std::to_string(seed)}}));
    if (children.back() == nullptr) return result;
    if (!children.back()->read_stderr_until(
            [](std::string_view t) { return t.find("srm child ready") != std::string_view::npos; },
            20.0)) {
      ADD_FAILURE() << "receiver " << i << " not ready: " << children.back()->stderr_text();
      return result;
    }
  }
  // Every packet from the sender is held back 50 to 100 ms, as from a sender farther
  // away than the receivers are from each other: a NAK reaches the other receiver well
  // before the repair does.
  FaultSettings f;
  f.seed = seed;
  f.drop_percent = 5;
  f.delay_percent = 100;
  f.delay_ms = 100;
  SRMSender sender(sender_config(port), f, "two");
  if (!sender.start()) {
    ADD_FAILURE() << "the sender did not start";
    return result;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // pulses announce the session
  const SRMTestStream stream{seed, 1, 1000};
  for (uint64_t i = 0; i < messages; ++i) {
    sender.publish(stream.message(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto& c : children) {
    c->read_stderr_until(
        [](std::string_view t) {
          return t.find("srm child done") != std::string_view::npos ||
                 t.find("srm child incomplete") != std::string_view::npos;
        },
        90.0);
    result.children.push_back(parse_report(c->stderr_text()));
    c->wait_exit(10.0);
  }
  result.sender = sender.stats();
  return result;
}

TEST(SRMStreamTest, TwoReceiversInTwoProcessesSuppressEachOthersNaks) {
  const uint64_t seed = 1515;
  const uint64_t messages = 300;
  const RunResult one = run_children(1, 47155, messages, seed);
  ASSERT_EQ(one.children.size(), 1u);
  EXPECT_TRUE(one.children[0].done) << one.children[0].text;
  EXPECT_EQ(one.children[0].received, messages);

  const RunResult two = run_children(2, 47156, messages, seed);
  ASSERT_EQ(two.children.size(), 2u);
  uint64_t suppressed = 0;
  for (const ChildReport& c : two.children) {
    EXPECT_TRUE(c.done) << c.text;
    EXPECT_EQ(c.received, messages);
    suppressed += c.suppressed;
  }
  const auto per_gap = [](const SRMSender::Stats& s) {
    return s.nak_starts == 0 ? 0.0
                             : static_cast<double>(s.naks) / static_cast<double>(s.nak_starts);
  };
  std::fprintf(stderr,
               "one receiver: %.2f NAKs per gap (%llu gaps); two receivers: %.2f NAKs per gap "
               "(%llu gaps), %llu NAKs suppressed\n",
               per_gap(one.sender), static_cast<unsigned long long>(one.sender.nak_starts),
               per_gap(two.sender), static_cast<unsigned long long>(two.sender.nak_starts),
               static_cast<unsigned long long>(suppressed));
  // Alone, each would ask for every gap as often as one receiver does; together they
  // hold back for each other's NAKs and share the repairs.
  EXPECT_GT(suppressed, 0u);
  EXPECT_GT(two.sender.nak_starts, 0u);
  EXPECT_LT(per_gap(two.sender), 2.0 * per_gap(one.sender));
}

}  // namespace
}  // namespace VPeer
