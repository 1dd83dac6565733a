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
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vornhalt/io/large_srm_receiver.h"
#include "vornhalt/peer/srm_test_stream.h"
#include "vornhalt/port/env.h"
#include "vornhalt/port/subprocess.h"
#include "vornhalt/port/temp_dir.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VPeer {
namespace {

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
  std::thread publisher([&] {
    for (uint64_t i = 0; i < n; ++i) sender.publish(stream.message(i));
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

}  // namespace
}  // namespace VPeer
