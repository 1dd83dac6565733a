#include "vornhalt/io/srm/srm_receiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vornhalt/testing/fake_clock.h"
#include "vornhalt/testing/srm_test_transport.h"
#include "vornhalt/type/byte_order.h"
#include "vornhalt/type/memory_source.h"
#include "vornhalt/util/monitor_output.h"
#include "vornhalt/util/monitor_registry.h"

namespace VIO {
namespace {

// Records what reached it: a delivered payload as its text, "F" for a failure, "N" for
// a new session.
class Recorder : public SRMCallback {
 public:
  void on_data(const InetAddress&, const std::string&, const VType::MemoryBuffer& d) override {
    events.emplace_back(reinterpret_cast<const char*>(d.data()), d.length());
  }
  void on_failure(const InetAddress&, const std::string&) override { events.push_back("F"); }
  void on_new_session(const InetAddress&, const std::string& s) override {
    events.push_back("N");
    sessions.push_back(s);
  }
  std::string joined() const {
    std::string out;
    for (const std::string& e : events) out += (out.empty() ? "" : " ") + e;
    return out;
  }
  std::vector<std::string> events;
  std::vector<std::string> sessions;
};

std::vector<uint8_t> word(uint32_t v) {
  std::vector<uint8_t> b(4);
  VType::store_big_endian(b.data(), v);
  return b;
}

// A position as the database service hands it out: the next sequence number and the
// session's Id.
std::vector<uint8_t> position(uint32_t seq, const Id& session) {
  VType::DynamicMemoryBuffer b(32);
  VType::MemorySink sink(&b, false);
  sink.put_uint32(seq);
  session.serialise(sink);
  return {b.data(), b.data() + b.length()};
}

// A user that resynchronises from inside on_failure: it continues at `at` and, when
// asked, holds the stream and releases it there as a sync does, noting how many packets
// are queued just after the release.
struct Resync : Recorder {
  SRMReceiverImpl* rx = nullptr;
  std::vector<uint8_t> at;
  bool release = false;
  void on_failure(const InetAddress& g, const std::string& s) override {
    Recorder::on_failure(g, s);
    VType::ExternalMemoryBuffer b(static_cast<uint32_t>(at.size()), at.data(),
                                  static_cast<uint32_t>(at.size()), false);
    VType::MemorySource source(&b, false);
    rx->set_position(source);
    if (!release) return;
    rx->set_hold(true);
    rx->set_hold(false);
    events.push_back(std::to_string(rx->TEST_state().queued));
  }
};

class SRMReceiverTest : public ::testing::Test {
 protected:
  SRMReceiverTest() { VThread::TEST_set_clock_source(&clock_); }
  ~SRMReceiverTest() override {
    rx_.reset();
    VThread::TEST_set_clock_source(nullptr);
  }

  static SRMReceiverSettings defaults() {
    return {VThread::from_seconds(10.0), 4, /*disable_early_nak=*/true};
  }
  void make(SRMReceiverSettings s = defaults()) {
    rx_ = std::make_unique<SRMReceiverImpl>(group_, test_transport(naks_), s);
    rx_->add_callback(&rec_);
  }
  void set_position(const std::vector<uint8_t>& bytes) {
    VType::ExternalMemoryBuffer b(static_cast<uint32_t>(bytes.size()),
                                  const_cast<uint8_t*>(bytes.data()),
                                  static_cast<uint32_t>(bytes.size()), false);
    VType::MemorySource source(&b, false);
    rx_->set_position(source);
  }
  // A receiver at `seq` of session_.
  void make_at(uint32_t seq, SRMReceiverSettings s = defaults()) {
    make(s);
    set_position(position(seq, session_));
  }

  SRMPacketHeader header(uint32_t seq) const { return header(seq, session_); }
  SRMPacketHeader header(uint32_t seq, const Id& session) const {
    SRMPacketHeader h;
    h.group = group_;
    h.session = session;
    h.source = sender_;
    h.sequence = seq;
    h.platform_tag = srm_platform_tag();
    return h;
  }
  void feed(const SRMPacketHeader& h, SRMPacketType type, std::span<const uint8_t> payload,
            InetAddress from) {
    rx_->TEST_receive(srm_datagram(h, type, payload), from);
  }
  // DATA `seq`, whose payload is its number as text (or `text`).
  void data(uint32_t seq) { data(seq, session_); }
  void data(uint32_t seq, const Id& session, std::string text = {}) {
    if (text.empty()) text = std::to_string(seq);
    feed(header(seq, session), SRMPacketType::data,
         {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, sender_);
  }
  void pulse(uint32_t seq, uint32_t window = 1000) { pulse(seq, window, session_); }
  void pulse(uint32_t seq, uint32_t window, const Id& session) {
    feed(header(seq, session), SRMPacketType::pulse, word(window), sender_);
  }
  SRMReceiverState state() const { return rx_->TEST_state(); }
  // The NAKs sent so far, as (from, to).
  std::vector<std::pair<uint32_t, uint32_t>> naks() const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& s : naks_.sent)
      out.emplace_back(VType::load_big_endian<uint32_t>(s.bytes.data() + 35),
                       VType::load_big_endian<uint32_t>(s.bytes.data() + kSRMHeaderSize));
    return out;
  }

  VThread::FakeClock clock_;
  RecordingNakSender naks_;
  Recorder rec_;
  std::unique_ptr<SRMReceiverImpl> rx_;
  const InetAddress group_{ipv4(239, 9, 9, 9), net_port(7400)};
  const InetAddress sender_{ipv4(127, 0, 0, 77), net_port(7400)};
  const Id session_{10, 20, 30, 40, 50};
};

TEST_F(SRMReceiverTest, DeliversInOrderExactlyOnce) {
  struct Case {
    uint32_t start;
    std::vector<uint32_t> arrivals;
    const char* delivered;
  } cases[] = {
      {5, {5, 7, 6}, "5 6 7"},
      {5, {6, 7, 5}, "5 6 7"},
      {5, {5, 5, 6, 5}, "5 6"},
      {5, {5, 7, 7, 6}, "5 6 7"},
      {5, {4, 5, 3}, "5"},
      {5, {9, 8, 7, 6, 5}, "5 6 7 8 9"},
      // A sender may number its stream from 0: delivering 0 fixes the position at 1.
      {0, {0, 0, 2, 1}, "0 1 2"},
      {0, {0, 3, 2, 1}, "0 1 2 3"},
  };
  for (const Case& c : cases) {
    rec_.events.clear();
    naks_.sent.clear();
    make_at(c.start);
    for (uint32_t seq : c.arrivals) data(seq);
    EXPECT_EQ(rec_.joined(), c.delivered) << ::testing::PrintToString(c.arrivals);
    EXPECT_EQ(state().queued, 0u);
  }
}

TEST_F(SRMReceiverTest, EarlyPacketWaitsOnceInTheQueue) {
  make_at(5);
  data(5);
  data(7);
  data(7);
  EXPECT_EQ(rec_.joined(), "5");
  EXPECT_EQ(state().queued, 1u);
  EXPECT_EQ(state().queued_bytes, 1u);
  EXPECT_EQ(state().nak_to, 7u);
  data(6);
  EXPECT_EQ(rec_.joined(), "5 6 7");
  EXPECT_EQ(state().next_seq, 8u);
  EXPECT_EQ(state().nak_to, 0u);
}

TEST_F(SRMReceiverTest, RepairWindowBoundsHowFarAheadAPacketMayBe) {
  for (uint32_t ahead : {1000u, 1001u}) {
    rec_.events.clear();
    make_at(5);
    data(5 + ahead);
    if (ahead == 1000) {
      EXPECT_EQ(rec_.joined(), "");
      EXPECT_EQ(state().queued, 1u);
      EXPECT_EQ(state().next_seq, 5u);
    } else {
      EXPECT_EQ(rec_.joined(), "F");
      EXPECT_EQ(state().next_seq, 0u);
    }
  }
}

TEST_F(SRMReceiverTest, ConfiguredWindowReplacesTheDefaultUntilThePulseSaysOtherwise) {
  make_at(5);
  rx_->configure(0, 0, 3);
  data(8);  // 3 ahead: kept
  EXPECT_EQ(rec_.joined(), "");
  data(9);  // 4 ahead: beyond the window
  EXPECT_EQ(rec_.joined(), "F");
  rx_->configure(0, 0, 0);  // 0 leaves the window as it is
  EXPECT_EQ(state().repair_window, 3);
}

TEST_F(SRMReceiverTest, RejoinTakesTheNewGroupKeepsTheStreamAndTheAlternate) {
  make_at(5);
  set_position({});  // preset, which rejoin clears
  EXPECT_TRUE(state().preset);
  data(5);
  const InetAddress other{ipv4(239, 9, 9, 12), net_port(7412)};
  ASSERT_TRUE(rx_->rejoin(other));
  EXPECT_EQ(rx_->group(), other);
  EXPECT_FALSE(state().preset);
  SRMPacketHeader h = header(6);
  h.group = other;
  const uint8_t p[] = {'6'};
  feed(h, SRMPacketType::data, p, sender_);
  // The alternate group is still the first one.
  data(7);
  h.group = InetAddress(ipv4(239, 9, 9, 13), net_port(7413));
  h.sequence = 8;
  feed(h, SRMPacketType::data, p, sender_);
  EXPECT_EQ(rec_.joined(), "5 6 7");
}

TEST_F(SRMReceiverTest, PulseAheadAsksForTheMissingRangeAtTheNextTick) {
  make_at(10);
  pulse(12);
  EXPECT_EQ(state().nak_from, 10u);
  EXPECT_EQ(state().nak_to, 12u);
  EXPECT_TRUE(naks_.sent.empty());
  rx_->TEST_tick();
  ASSERT_EQ(naks_.sent.size(), 1u);
  EXPECT_EQ(naks_.sent[0].to, group_);

  const std::vector<uint8_t>& nak = naks_.sent[0].bytes;
  ASSERT_EQ(nak.size(), kSRMHeaderSize + 4);
  VType::ExternalMemoryBuffer b(static_cast<uint32_t>(nak.size()), const_cast<uint8_t*>(nak.data()),
                                static_cast<uint32_t>(nak.size()), false);
  VType::MemorySource source(&b, false);
  SRMPacketHeader h;
  ASSERT_TRUE(read_srm_header(source, h));
  EXPECT_EQ(h.kind(), SRMPacketType::nak);
  EXPECT_EQ(h.group, group_);
  EXPECT_EQ(h.session, session_);
  EXPECT_EQ(h.source.port, group_.port);
  EXPECT_EQ(h.sequence, 10u);
  EXPECT_EQ(h.platform_tag, srm_platform_tag());
  EXPECT_EQ(naks(), (std::vector<std::pair<uint32_t, uint32_t>>{{10, 12}}));
  // A pulse also carries the sender's window.
  pulse(12, 50);
  EXPECT_EQ(state().repair_window, 50);
  // A new position forgets the gap: nothing is asked for until a packet or PULSE shows one.
  set_position(position(5, session_));
  rx_->TEST_tick();
  EXPECT_EQ(naks_.sent.size(), 1u);
}

TEST_F(SRMReceiverTest, PacketsQueuedBeforeANewPositionNoLongerHideAGap) {
  make_at(10);
  data(12);
  set_position(position(13, session_));  // 12 is behind it now
  data(15);
  EXPECT_EQ(state().queued, 1u);
  rx_->TEST_tick();
  EXPECT_EQ(naks(), (std::vector<std::pair<uint32_t, uint32_t>>{{13, 15}}));
}

TEST_F(SRMReceiverTest, GapsAreAskedForAcrossTheWrapOfTheSequenceNumbers) {
  // The stream passes 0xffffffff; 1 and 2 are then missing. Up to the wrap the packets
  // come in order, or out of order through the queue.
  for (bool through_queue : {false, true}) {
    rec_.events.clear();
    naks_.sent.clear();
    make_at(0xfffffffd);
    if (through_queue) {
      for (uint32_t seq : {0xffffffffu, 0xfffffffeu, 0xfffffffdu}) data(seq);
    } else {
      for (uint32_t seq : {0xfffffffdu, 0xfffffffeu, 0xffffffffu}) data(seq);
    }
    data(0);
    if (through_queue) {
      data(3);
    } else {
      pulse(3);
    }
    rx_->TEST_tick();
    EXPECT_EQ(rec_.joined(), "4294967293 4294967294 4294967295 0") << through_queue;
    EXPECT_EQ(naks(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 3}})) << through_queue;
  }
}

TEST_F(SRMReceiverTest, ForeignNakForTheRangeSuppressesExactlyOneOwnNak) {
  make_at(10);
  pulse(12);
  rx_->TEST_tick();
  ASSERT_EQ(naks_.sent.size(), 1u);
  SRMPacketHeader own;
  {
    const std::vector<uint8_t>& nak = naks_.sent[0].bytes;
    VType::ExternalMemoryBuffer b(static_cast<uint32_t>(nak.size()),
                                  const_cast<uint8_t*>(nak.data()),
                                  static_cast<uint32_t>(nak.size()), false);
    VType::MemorySource source(&b, false);
    ASSERT_TRUE(read_srm_header(source, own));
  }
  // Our own NAK, looped back by the group: it comes from our own address.
  rx_->TEST_receive(naks_.sent[0].bytes, own.source);
  rx_->TEST_tick();
  EXPECT_EQ(naks_.sent.size(), 2u);

  // Another receiver's NAK for 9 .. 13 covers next_seq 10.
  SRMPacketHeader other = header(9);
  feed(other, SRMPacketType::nak, word(14), InetAddress(ipv4(127, 0, 0, 99), group_.port));
  EXPECT_TRUE(state().suppress_nak);
  rx_->TEST_tick();
  EXPECT_EQ(naks_.sent.size(), 2u);
  rx_->TEST_tick();
  EXPECT_EQ(naks_.sent.size(), 3u);

  // Looped back from this process's NAK port, a NAK is our own even when the source
  // field cannot tell (this machine's name gives no address of its own).
  const InetAddress loopback_send(ipv4(127, 0, 0, 1), naks_.send_port());
  feed(own, SRMPacketType::nak, word(12), loopback_send);
  EXPECT_FALSE(state().suppress_nak);
  feed(own, SRMPacketType::nak, word(12),
       InetAddress(ipv4(127, 0, 0, 1), static_cast<uint16_t>(naks_.send_port() + 1)));
  EXPECT_EQ(state().suppress_nak, own.source.address != ipv4(127, 0, 0, 1));
  rx_->TEST_tick();

  // A foreign NAK for a range that does not hold next_seq suppresses nothing: one that
  // starts after it, or one that ends just before it.
  feed(header(11), SRMPacketType::nak, word(14), InetAddress(ipv4(127, 0, 0, 99), group_.port));
  EXPECT_FALSE(state().suppress_nak);
  feed(header(8), SRMPacketType::nak, word(10), InetAddress(ipv4(127, 0, 0, 99), group_.port));
  EXPECT_FALSE(state().suppress_nak);

  // Progress ends the suppression: the next gap is asked for at the next tick.
  feed(other, SRMPacketType::nak, word(14), InetAddress(ipv4(127, 0, 0, 99), group_.port));
  EXPECT_TRUE(state().suppress_nak);
  data(12);
  data(10);
  EXPECT_FALSE(state().suppress_nak);
  const size_t sent = naks_.sent.size();
  rx_->TEST_tick();
  EXPECT_EQ(naks_.sent.size(), sent + 1);
}

TEST_F(SRMReceiverTest, HeldPacketsAreDeliveredInOrderOnceReleased) {
  make_at(20);
  rx_->set_hold(true);
  for (uint32_t s = 20; s <= 30; ++s) data(s);
  EXPECT_EQ(rec_.joined(), "");
  EXPECT_EQ(state().queued, 11u);
  // No failure by time while held, and no NAK: nothing is missing.
  clock_.advance(VThread::from_seconds(60));
  rx_->TEST_tick();
  EXPECT_EQ(rec_.joined(), "");
  EXPECT_TRUE(naks_.sent.empty());
  // Delivered on the release, without waiting for another DATA packet.
  rx_->set_hold(false);
  EXPECT_EQ(rec_.joined(), "20 21 22 23 24 25 26 27 28 29 30");
  data(31);
  EXPECT_EQ(rec_.joined(), "20 21 22 23 24 25 26 27 28 29 30 31");
}

TEST_F(SRMReceiverTest, ReleaseFromACallbackOrAnotherThreadDeliversTheQueue) {
  // A user that resynchronises inside on_failure and releases the hold there: the queue
  // goes out once the handler or tick that reported the failure returns.
  for (bool by_tick : {false, true}) {
    Resync releaser;
    releaser.release = true;
    make_at(20);
    rx_->remove_callback(&rec_);
    releaser.rx = rx_.get();
    rx_->add_callback(&releaser);
    if (by_tick) {
      // 20 and 21 never come; the position given at the failure is 22.
      releaser.at = position(22, session_);
      data(22);
      data(23);
      data(24);
      for (int tick = 0; tick < 5; ++tick) rx_->TEST_tick();
    } else {
      releaser.at = position(20, session_);
      rx_->set_hold(true);
      for (uint32_t s = 20; s <= 22; ++s) data(s);
      feed(header(25), SRMPacketType::nav, {}, sender_);  // fails while held
    }
    // Still queued inside the call: the pass of calls ends first.
    EXPECT_EQ(releaser.joined(), by_tick ? "F 3 22 23 24" : "F 3 20 21 22") << by_tick;
    rx_->remove_callback(&releaser);
  }

  // From another thread while the worker runs: the worker takes the release up and
  // delivers without any packet or tick.
  rec_.events.clear();
  SRMTransport t = test_transport(naks_);
  t.start_worker = true;
  rx_ = std::make_unique<SRMReceiverImpl>(group_, std::move(t), defaults());
  std::mutex m;
  std::condition_variable cv;
  struct Counter : SRMCallback {
    std::mutex* m;
    std::condition_variable* cv;
    int got = 0;
    void on_data(const InetAddress&, const std::string&, const VType::MemoryBuffer&) override {
      std::lock_guard l(*m);
      ++got;
      cv->notify_all();
    }
    void on_failure(const InetAddress&, const std::string&) override {}
  } counter;
  counter.m = &m;
  counter.cv = &cv;
  rx_->add_callback(&counter);
  set_position(position(20, session_));
  rx_->set_hold(true);
  for (uint32_t s = 20; s <= 24; ++s) data(s);  // on this thread, under the worker's mutex
  rx_->set_hold(false);
  {
    std::unique_lock l(m);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return counter.got == 5; }));
  }
  rx_->remove_callback(&counter);
  rx_.reset();
}

TEST_F(SRMReceiverTest, NaksSentWhileHeldDoNotCountAgainstTheNewPosition) {
  make_at(10);
  rx_->set_hold(true);
  data(12);  // 10 and 11 missing
  for (int tick = 0; tick < 8; ++tick) rx_->TEST_tick();
  EXPECT_EQ(state().nak_count, 8u);
  // The sync ends: its position starts a fresh count.
  set_position(position(10, session_));
  EXPECT_EQ(state().nak_count, 0u);
  rx_->set_hold(false);
  rx_->TEST_tick();
  EXPECT_EQ(rec_.joined(), "");
  data(10);
  data(11);
  EXPECT_EQ(rec_.joined(), "10 11 12");
}

TEST_F(SRMReceiverTest, QueueIsBoundedByItsOwnLimitsWhateverThePulseSays) {
  struct Case {
    const char* name;
    uint32_t max_packets;
    uint64_t max_bytes;
    bool hold;
    uint32_t queued;  // of 20 packets of 10 bytes, 2 .. 21 ahead
  } cases[] = {
      {"by packets", 5, 1 << 20, false, 5},           {"by bytes", 1000, 45, false, 4},
      {"by bytes, exactly full", 1000, 50, false, 5}, {"held, by packets", 7, 1 << 20, true, 7},
      {"no limit reached", 1000, 1 << 20, false, 20},
  };
  for (const Case& c : cases) {
    rec_.events.clear();
    naks_.sent.clear();
    SRMReceiverSettings s = defaults();
    s.max_queue_packets = c.max_packets;
    s.max_queue_bytes = c.max_bytes;
    make_at(10, s);
    if (c.hold) rx_->set_hold(true);
    pulse(10, 0x7fffffff);  // a window that bounds nothing
    for (uint32_t seq = 12; seq < 32; ++seq) data(seq, session_, "0123456789");
    EXPECT_EQ(state().queued, c.queued) << c.name;
    EXPECT_EQ(state().queued_bytes, 10u * c.queued) << c.name;
    EXPECT_EQ(state().dropped_queue_full, 20u - c.queued) << c.name;
    // What was dropped is asked for again once the queue has gone out.
    if (c.hold) rx_->set_hold(false);
    data(10);
    data(11);
    EXPECT_EQ(state().next_seq, 12u + c.queued) << c.name;
    EXPECT_EQ(state().queued_bytes, 0u) << c.name;
    pulse(32, 0x7fffffff);
    rx_->TEST_tick();
    if (c.queued < 20) {
      ASSERT_FALSE(naks_.sent.empty()) << c.name;
      EXPECT_EQ(naks().back(), std::make_pair(12u + c.queued, 32u)) << c.name;
    }
  }
  // The parameters' defaults are the settings' defaults.
  const SRMReceiverSettings from = SRMReceiverSettings::from_parameters();
  EXPECT_EQ(from.max_queue_packets, SRMReceiverSettings{}.max_queue_packets);
  EXPECT_EQ(from.max_queue_bytes, SRMReceiverSettings{}.max_queue_bytes);
}

// DATA forged just ahead of the stream, after a forged PULSE window, moves the position
// past anything the sender has sent: its real packets would be taken for old duplicates
// until it caught up. A PULSE further behind than its window says ends the stream.
TEST_F(SRMReceiverTest, PulseFarBehindThePositionFailsTheStream) {
  make_at(10);
  pulse(10, 0x7fffffff);
  for (uint32_t seq = 11; seq < 40; ++seq) data(seq, session_, "forged");
  data(10);
  EXPECT_EQ(state().next_seq, 40u);
  rec_.events.clear();
  pulse(36, 16);  // a late PULSE, behind by less than its window
  EXPECT_EQ(rec_.joined(), "");
  pulse(11, 16);  // the sender's own next packet
  EXPECT_EQ(rec_.joined(), "F");
  EXPECT_EQ(state().queued, 0u);
  set_position(position(11, session_));
  data(11);
  EXPECT_EQ(rec_.joined(), "F 11");
}

TEST_F(SRMReceiverTest, ShortPositionOnlyPresetsAndTheFirstSessionIsTakenQuietly) {
  make();
  std::vector<uint8_t> short_position = position(7, session_);
  short_position.resize(25);
  set_position(short_position);
  EXPECT_TRUE(state().preset);
  EXPECT_EQ(state().next_seq, 0u);
  EXPECT_EQ(rx_->session_text(), std::string(27, '0'));
  data(40);
  data(41);
  EXPECT_EQ(rec_.joined(), "40 41");
  EXPECT_EQ(rx_->session_text(), id_text(session_));

  // 26 bytes set the position and the session.
  make();
  set_position(position(7, session_));
  EXPECT_EQ(state().next_seq, 7u);
  EXPECT_EQ(rx_->session_text(), id_text(session_));
}

TEST_F(SRMReceiverTest, NewSessionIsAnnouncedUntilTheCallbacksRestartTheStream) {
  make_at(10);
  data(10);
  const Id next{10, 20, 30, 40, 51};
  SRMPacketHeader h = header(100);
  h.session = next;
  const uint8_t p[] = {'x'};
  feed(h, SRMPacketType::data, p, sender_);
  h.sequence = 101;
  feed(h, SRMPacketType::data, p, sender_);
  EXPECT_EQ(rec_.joined(), "10 N N");
  // Each names the session that has begun, not the one the stream is still in.
  EXPECT_EQ(rec_.sessions, std::vector<std::string>(2, id_text(next)));

  // A callback that restarts the stream from inside the announcement.
  struct Restarter : SRMCallback {
    SRMReceiverImpl* rx = nullptr;
    std::vector<uint8_t> at;
    void on_data(const InetAddress&, const std::string&, const VType::MemoryBuffer&) override {}
    void on_failure(const InetAddress&, const std::string&) override {}
    void on_new_session(const InetAddress&, const std::string&) override {
      if (rx == nullptr) return;
      VType::ExternalMemoryBuffer b(static_cast<uint32_t>(at.size()), at.data(),
                                    static_cast<uint32_t>(at.size()), false);
      VType::MemorySource source(&b, false);
      rx->set_position(source);
    }
  } restarter;
  restarter.at = position(102, next);
  rx_->add_callback(&restarter);  // established: told at once (rx still null)
  restarter.rx = rx_.get();
  rec_.events.clear();
  // Packet 103 comes first and is kept; 102 then continues the stream.
  h.sequence = 103;
  feed(h, SRMPacketType::data, p, sender_);
  EXPECT_EQ(rec_.joined(), "N");
  EXPECT_EQ(rx_->session_text(), id_text(next));
  h.sequence = 102;
  feed(h, SRMPacketType::data, p, sender_);
  EXPECT_EQ(rec_.joined(), "N x x");
  rx_->remove_callback(&restarter);
}

TEST_F(SRMReceiverTest, PacketsOfOtherSessionsAreNeverTakenForTheCurrentOnes) {
  // The receiver is at 10 of session_; `left` is a session it was at before, `other` one
  // it has never seen. Foreign payloads carry their own text.
  const Id left{10, 20, 30, 40, 49};
  const Id other{10, 20, 30, 40, 51};
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* seen;
    uint64_t dropped;
  } cases[] = {
      {"late DATA of the session left, at the next number",
       [&] {
         data(10, left, "old");
         data(10);
       },
       "10", 1},
      {"DATA of a new session, ahead: announced, not queued",
       [&] {
         data(12, other, "new");
         EXPECT_EQ(state().queued, 0u);
         for (uint32_t seq : {10, 11, 12}) data(seq);
       },
       "N 10 11 12", 1},
      {"PULSE of a new session sets neither window nor NAK range",
       [&] {
         pulse(15, 5, other);
         EXPECT_EQ(state().repair_window, 1000);
         EXPECT_EQ(state().nak_to, 0u);
         data(10);
       },
       "N 10", 1},
      {"PULSE of the session left is dropped quietly",
       [&] {
         pulse(15, 5, left);
         EXPECT_EQ(state().repair_window, 1000);
         EXPECT_EQ(state().nak_to, 0u);
       },
       "", 1},
      {"a position in another session drops what was queued for this one",
       [&] {
         data(12);
         set_position(position(10, other));
         EXPECT_EQ(state().queued, 0u);
         data(10, other);
         data(11, other);
         data(12, other, "new");
       },
       "10 11 new", 0},
  };
  for (const Case& c : cases) {
    rec_.events.clear();
    make();
    set_position(position(10, left));
    set_position(position(10, session_));
    c.run();
    EXPECT_EQ(rec_.joined(), c.seen) << c.name;
    EXPECT_EQ(state().dropped_other_session, c.dropped) << c.name;
  }
}

TEST_F(SRMReceiverTest, NavFailsOnlyForAPacketStillNeeded) {
  struct Case {
    const char* name;
    uint32_t nav;
    bool other_session;
    bool fails;
  } cases[] = {
      {"needed", 12, false, true},
      {"next", 10, false, true},
      {"already delivered", 9, false, false},
      {"other session", 12, true, false},
  };
  for (const Case& c : cases) {
    rec_.events.clear();
    make_at(10);
    SRMPacketHeader h = header(c.nav);
    if (c.other_session) h.session = Id{1, 1, 1, 1, 1};
    feed(h, SRMPacketType::nav, {}, sender_);
    EXPECT_EQ(rec_.joined(), c.fails ? "F" : "") << c.name;
    EXPECT_EQ(state().next_seq, c.fails ? 0u : 10u) << c.name;
  }
  // After the failure the session no longer counts as established: a callback added
  // then is not told of it.
  make();
  set_position({});
  data(10);  // the first session, taken quietly
  Recorder before;
  rx_->add_callback(&before);
  EXPECT_EQ(before.joined(), "N");
  feed(header(11), SRMPacketType::nav, {}, sender_);
  Recorder after;
  rx_->add_callback(&after);
  EXPECT_EQ(after.joined(), "");
  rx_->remove_callback(&before);
  rx_->remove_callback(&after);
}

TEST_F(SRMReceiverTest, PositionGivenWhileTheFailureIsReportedStands) {
  const Id next{10, 20, 30, 40, 51};
  struct Case {
    const char* name;
    bool nav;  // else a packet beyond the window
    uint32_t resume;
    bool new_session;  // the position is in another session
    std::vector<uint32_t> then;
    const char* delivered;
  } cases[] = {
      {"NAV", true, 20, false, {21, 20}, "F 20 21"},
      {"beyond the window", false, 1011, false, {1013, 1011}, "F 1011 1012 1013"},
      // The packet that failed the old session is not kept for the new one.
      {"beyond the window, then another session", false, 1011, true, {1013, 1011}, "F 1011"},
  };
  for (const Case& c : cases) {
    Resync resync;
    make_at(10);
    rx_->remove_callback(&rec_);
    resync.rx = rx_.get();
    const Id& resume_in = c.new_session ? next : session_;
    resync.at = position(c.resume, resume_in);
    rx_->add_callback(&resync);
    if (c.nav) {
      feed(header(12), SRMPacketType::nav, {}, sender_);
    } else {
      data(1012);  // 1002 ahead of 10
    }
    EXPECT_EQ(state().next_seq, c.resume) << c.name;
    for (uint32_t seq : c.then) data(seq, resume_in);
    EXPECT_EQ(resync.joined(), c.delivered) << c.name;
    rx_->remove_callback(&resync);
  }
}

TEST_F(SRMReceiverTest, SilenceAndUnansweredNaksFailTheSession) {
  make_at(10);
  data(10);
  clock_.advance(VThread::from_seconds(10.0));
  rx_->TEST_tick();
  EXPECT_EQ(rec_.joined(), "10");
  clock_.advance(VThread::from_seconds(0.01));
  rx_->TEST_tick();
  EXPECT_EQ(rec_.joined(), "10 F");
  // last_heard restarts the count.
  rx_->TEST_tick();
  EXPECT_EQ(rec_.joined(), "10 F");

  // A gap nobody repairs: the fifth NAK without progress fails (retries 4).
  rec_.events.clear();
  naks_.sent.clear();
  make_at(10);
  data(10);
  data(12);
  for (int tick = 1; tick <= 4; ++tick) {
    rx_->TEST_tick();
    EXPECT_EQ(naks_.sent.size(), static_cast<size_t>(tick));
    EXPECT_EQ(rec_.joined(), "10") << tick;
  }
  rx_->TEST_tick();
  EXPECT_EQ(rec_.joined(), "10 F");
  EXPECT_EQ(naks(), (std::vector<std::pair<uint32_t, uint32_t>>(5, {11, 12})));
  // The repair resets the count.
  data(11);
  EXPECT_EQ(state().nak_count, 0u);
  EXPECT_EQ(rec_.joined(), "10 F 11 12");

  // Progress before the limit also starts the count again.
  rec_.events.clear();
  make_at(10);
  data(12);
  for (int tick = 1; tick <= 4; ++tick) rx_->TEST_tick();
  data(10);  // progress, 11 still missing
  for (int tick = 1; tick <= 4; ++tick) rx_->TEST_tick();
  EXPECT_EQ(rec_.joined(), "10");
  rx_->TEST_tick();
  EXPECT_EQ(rec_.joined(), "10 F");
}

TEST_F(SRMReceiverTest, EarlyNakAtTheThresholdOncePerProgress) {
  SRMReceiverSettings s = defaults();
  s.disable_early_nak = false;
  // The threshold comes from the NAK port: 0 % 20 + 5.
  make_at(10, s);
  EXPECT_EQ(state().early_nak_threshold, 5u);
  for (uint32_t seq = 12; seq <= 15; ++seq) data(seq);
  EXPECT_TRUE(naks_.sent.empty());
  data(16);  // the fifth in the queue
  EXPECT_EQ(naks(), (std::vector<std::pair<uint32_t, uint32_t>>{{10, 12}}));
  data(17);
  data(18);
  EXPECT_EQ(naks_.sent.size(), 1u);
  data(10);
  data(11);
  EXPECT_EQ(rec_.joined(), "10 11 12 13 14 15 16 17 18");
  // Progress through the queue allows the next early NAK.
  for (uint32_t seq = 20; seq <= 24; ++seq) data(seq);
  EXPECT_EQ(naks(), (std::vector<std::pair<uint32_t, uint32_t>>{{10, 12}, {19, 20}}));

  // Switched off: no NAK before the tick.
  naks_.sent.clear();
  make_at(10);
  for (uint32_t seq = 12; seq <= 40; ++seq) data(seq);
  EXPECT_TRUE(naks_.sent.empty());
}

TEST_F(SRMReceiverTest, HeaderChecksDropForeignPackets) {
  const InetAddress alternate{ipv4(239, 9, 9, 10), net_port(7401)};
  struct Case {
    const char* name;
    void (*change)(SRMPacketHeader&, const InetAddress&);
    bool accepted;
  } cases[] = {
      {"as sent", [](SRMPacketHeader&, const InetAddress&) {}, true},
      {"version 3", [](SRMPacketHeader& h, const InetAddress&) { h.version = 3; }, false},
      {"other group", [](SRMPacketHeader& h, const InetAddress&) { h.group.address ^= 1; }, false},
      {"other port", [](SRMPacketHeader& h, const InetAddress&) { h.group.port ^= 1; }, false},
      {"alternate group", [](SRMPacketHeader& h, const InetAddress& a) { h.group = a; }, true},
      {"tag one byte off", [](SRMPacketHeader& h, const InetAddress&) { h.platform_tag[15] = 1; },
       false},
      {"unknown type", [](SRMPacketHeader& h, const InetAddress&) { h.type = 9; }, false},
  };
  for (const Case& c : cases) {
    rec_.events.clear();
    make_at(5);
    rx_->set_alternate_group(alternate);
    SRMPacketHeader h = header(5);
    c.change(h, alternate);
    std::vector<uint8_t> d = srm_datagram(h, SRMPacketType::data, word(1));
    if (std::string(c.name) == "unknown type") d[39] = 9;
    rx_->TEST_receive(d, sender_);
    EXPECT_EQ(state().next_seq, c.accepted ? 6u : 5u) << c.name;
  }
  // A session without its opening bracket does not parse: nothing reaches a handler,
  // not even on a receiver that takes any stream.
  rec_.events.clear();
  make();
  std::vector<uint8_t> bad = srm_datagram(header(5), SRMPacketType::data, word(1));
  bad[7] = 0;
  rx_->TEST_receive(bad, sender_);
  EXPECT_EQ(rec_.joined(), "");
  EXPECT_EQ(state().next_seq, 0u);
  // Every truncation of the header is dropped.
  make_at(5);
  const std::vector<uint8_t> d = srm_datagram(header(5), SRMPacketType::data, {});
  for (size_t n = 0; n < d.size(); ++n) rx_->TEST_receive(std::span(d).first(n), sender_);
  EXPECT_EQ(state().next_seq, 5u);
  rx_->TEST_receive(d, sender_);
  EXPECT_EQ(state().next_seq, 6u);
}

TEST_F(SRMReceiverTest, AddingToAnEstablishedReceiverAnnouncesTheSession) {
  make();
  Recorder late;
  rx_->add_callback(&late);
  EXPECT_TRUE(late.events.empty());
  // Not preset: the session is announced (and the packet still delivered), not taken.
  data(1);
  EXPECT_EQ(rec_.joined(), "N 1");
  Recorder later;
  rx_->add_callback(&later);
  EXPECT_EQ(later.joined(), "N");
  rx_->remove_callback(&late);
  rx_->remove_callback(&later);
}

TEST_F(SRMReceiverTest, RemoveCallbackWaitsForTheRunningCall) {
  BlockingCallback blocking;
  make_at(5);
  rx_->remove_callback(&rec_);
  rx_->add_callback(&blocking);

  std::thread worker([&] { data(5); });
  ASSERT_TRUE(blocking.wait_inside(30));
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    rx_->remove_callback(&blocking);
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed.load());
  blocking.release();
  remover.join();
  worker.join();
  EXPECT_TRUE(removed.load());
  // Gone: the next packet reaches nobody.
  data(6);
}

// The "srm" lines written while it lives. Switching the channel on lasts for the rest
// of the process (each test runs in a process of its own).
class SrmLines : public VUtil::MonitorOutput {
 public:
  ~SrmLines() override { detach(); }
  SrmLines() { VUtil::MonitorRegistry::instance().enable("srm"); }
  void write_line(std::string_view channel, std::string_view line) override {
    if (channel == "srm") lines.emplace_back(line);
  }
  bool claims_channel(std::string_view channel) override { return channel == "srm"; }
  std::vector<std::string> lines;
};

TEST_F(SRMReceiverTest, TraceOfADeliveryAndANak) {
  SrmLines srm;
  make_at(5);
  data(5);
  pulse(7);
  rx_->TEST_tick();
  const std::string id = id_text(session_);
  const std::vector<std::string> want = {
      "On receive 239.9.9.9:7400",
      "SRMReceiverImpl::on_data " + id + " 5",
      "SRMReceiverImpl::on_data 0 5",
      "SRMReceiverImpl::on_pulse " + id + " 7 1000",
      "SRMReceiverImpl send NAK 6 7 next packet 6 to 239.9.9.9:7400",
  };
  size_t next = 0;
  for (const std::string& line : srm.lines)
    if (next < want.size() && line == want[next]) ++next;
  EXPECT_EQ(next, want.size()) << ::testing::PrintToString(srm.lines);
  // One header dump per packet taken, its fields in wire order.
  size_t dumps = 0;
  for (const std::string& line : srm.lines) {
    if (line.find("\"Received header\"") == std::string::npos) continue;
    ++dumps;
    EXPECT_NE(line.find("[ 10 20 30 40 50 ]"), std::string::npos) << line;
    EXPECT_NE(line.find("\"payload size\" "), std::string::npos) << line;
  }
  EXPECT_EQ(dumps, 2u);
}

}  // namespace
}  // namespace VIO
