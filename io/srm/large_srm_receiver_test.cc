/*
 * Feeds hand-built packets into a LargeSRMReceiver and checks which messages come out whole and
 * how many are counted as dropped. The fixture places the receiver at session_ and sequence 1, and
 * each send() takes the next number from seq_, so the packets form one unbroken stream until a
 * test disturbs it. Messages records what reaches the callback. The drop count is never reset, so
 * later checks within a test expect the running total.
 */
#include "vornhalt/io/srm/large_srm_receiver.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "vornhalt/testing/srm_test_transport.h"
#include "vornhalt/type/byte_order.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VIO {
namespace {

class Messages : public SRMCallback {
 public:
  void on_data(const InetAddress&, const std::string&, const VType::MemoryBuffer& d) override {
    // Copied because the buffer may be a view of the packet, good only during the call.
    got.emplace_back(d.data(), d.data() + d.length());
  }
  void on_failure(const InetAddress&, const std::string&) override { ++failures; }
  void on_new_session(const InetAddress&, const std::string& s) override { sessions.push_back(s); }

  std::vector<std::vector<uint8_t>> got;
  std::vector<std::string> sessions;
  int failures = 0;
};

// Puts the total and the offset, both big endian, in front of `bytes`. They are not checked
// against the bytes, so a test can build a fragment that contradicts itself.
std::vector<uint8_t> fragment(uint32_t total, uint32_t offset, std::span<const uint8_t> bytes) {
  std::vector<uint8_t> out(8);
  VType::store_big_endian(out.data(), total);
  VType::store_big_endian(out.data() + 4, offset);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

std::vector<uint8_t> message(uint32_t n, uint8_t seed) {
  std::vector<uint8_t> m(n);
  // Steps of 7 modulo 256 repeat only after 256 bytes, so a piece put in the wrong place by 100
  // bytes, say, shows up in the comparison.
  for (uint32_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(seed + i * 7);
  return m;
}

class LargeSRMReceiverTest : public ::testing::Test {
 protected:
  LargeSRMReceiverTest()
      : rx_(group_, test_transport(naks_), {VThread::from_seconds(10), 4, true}) {
    // Set before the callback is added, so that session_ is the session announced to it.
    set_position(session_, 1);
    rx_.add_callback(&out_);
  }

  void set_position(const Id& session, uint32_t next) {
    VType::DynamicMemoryBuffer b(32);
    VType::MemorySink sink(&b, false);
    // The sequence number goes first and the session after it, the order in which set_position()
    // is given them throughout.
    sink.put_uint32(next);
    session.serialise(sink);
    VType::MemorySource source(&b, false);
    rx_.set_position(source);
  }

  // The next DATA packet of the stream, carrying `payload`.
  void send(const std::vector<uint8_t>& payload) { send(payload, session_); }
  void send(const std::vector<uint8_t>& payload, const Id& session) {
    SRMPacketHeader h;
    h.group = group_;
    h.session = session;
    // Afterwards seq_ is the number of the packet not yet sent, which the failure test relies on
    // for its NAV.
    h.sequence = seq_++;
    h.platform_tag = srm_platform_tag();
    rx_.receiver().impl().TEST_receive(srm_datagram(h, SRMPacketType::data, payload),
                                       InetAddress(ipv4(127, 0, 0, 5), group_.port));
  }
  // `m` in fragments that start at the given offsets.
  void send_split(const std::vector<uint8_t>& m, std::vector<uint32_t> offsets) {
    // The message's length closes the list, so each fragment ends where the next begins: 3000
    // bytes at {0, 1400, 2800} give pieces of 1400, 1400 and 200.
    offsets.push_back(static_cast<uint32_t>(m.size()));
    for (size_t i = 0; i + 1 < offsets.size(); ++i)
      send(fragment(static_cast<uint32_t>(m.size()), offsets[i],
                    std::span(m).subspan(offsets[i], offsets[i + 1] - offsets[i])));
  }

  const InetAddress group_{ipv4(239, 9, 9, 11), net_port(7410)};
  const Id session_{3, 3, 3, 3, 3};
  uint32_t seq_ = 1;
  // Declared before rx_, whose transport is made from it, so it is built earlier and destroyed
  // later.
  RecordingNakSender naks_;
  LargeSRMReceiver rx_;
  Messages out_;
};

TEST_F(LargeSRMReceiverTest, AddedCallbackLearnsTheSessionAtOnce) {
  ASSERT_EQ(out_.sessions.size(), 1u);
  EXPECT_EQ(out_.sessions[0], id_text(session_));
  RecordingNakSender naks;
  LargeSRMReceiver fresh(group_, test_transport(naks), {VThread::from_seconds(10), 4, true});
  Messages m;
  fresh.add_callback(&m);
  // With no position set, the session text is 27 zeros; the callback still gets its notice at
  // once.
  EXPECT_EQ(m.sessions, std::vector<std::string>{std::string(27, '0')});
  fresh.remove_callback(&m);
}

TEST_F(LargeSRMReceiverTest, FragmentsMakeOneMessageAfterTheLast) {
  const std::vector<uint8_t> m = message(3000, 1);
  send(fragment(3000, 0, std::span(m).first(1400)));
  send(fragment(3000, 1400, std::span(m).subspan(1400, 1400)));
  // 2800 of 3000 bytes are in, and nothing may be delivered yet.
  EXPECT_TRUE(out_.got.empty());
  send_split(message(1, 9), {0});  // a one-packet message in between cuts the first short
  ASSERT_EQ(out_.got.size(), 1u);
  EXPECT_EQ(out_.got[0], message(1, 9));
  EXPECT_EQ(rx_.dropped_messages(), 1u);

  out_.got.clear();
  send_split(m, {0, 1400, 2800});
  ASSERT_EQ(out_.got.size(), 1u);
  EXPECT_EQ(out_.got[0], m);
  // A short message straight after a long one shows that nothing of the finished message is left
  // behind to be counted or joined.
  send_split(message(5, 2), {0});
  ASSERT_EQ(out_.got.size(), 2u);
  EXPECT_EQ(out_.got[1], message(5, 2));
}

TEST_F(LargeSRMReceiverTest, MessagesThatDoNotAddUpAreDroppedWhole) {
  const std::vector<uint8_t> m = message(3000, 4);
  const std::span<const uint8_t> all(m);
  // `dropped` is what the case adds to the count. Packets ignored while no message is held add 0,
  // but "past the total alone" adds 1 because 50 + 60 passes 100. In "past the total", 1400 + 1601
  // is one byte too many.
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> packets;
    uint64_t dropped;
  } cases[] = {
      {"start missed", {fragment(3000, 1400, all.subspan(1400, 1600))}, 0},
      {"offset not below total", {fragment(3000, 3000, {})}, 0},
      {"total 0", {fragment(0, 0, {})}, 0},
      {"short framing", {{0, 0, 0, 9, 0, 0}}, 0},
      {"past the total alone", {fragment(100, 50, all.first(60))}, 1},
      {"past the total",
       {fragment(3000, 0, all.first(1400)), fragment(3000, 1400, all.first(1601))},
       1},
      {"total changed",
       {fragment(3000, 0, all.first(1400)), fragment(4000, 1400, all.subspan(1400, 1600))},
       1},
      {"gap in the offsets",
       {fragment(3000, 0, all.first(1400)), fragment(3000, 1500, all.subspan(1500, 1500))},
       1},
      {"offsets overlap",
       {fragment(3000, 0, all.first(1400)), fragment(3000, 1000, all.subspan(1000, 2000))},
       1},
  };
  uint64_t dropped = 0;
  for (const Case& c : cases) {
    // In the cases with two packets the second one breaks the message and is itself discarded,
    // since its offset is not 0.
    for (const auto& p : c.packets) send(p);
    dropped += c.dropped;
    EXPECT_TRUE(out_.got.empty()) << c.name;
    EXPECT_EQ(rx_.dropped_messages(), dropped) << c.name;
    // The stream goes on: the next whole message arrives intact.
    send_split(m, {0, 1400, 2800});
    ASSERT_EQ(out_.got.size(), 1u) << c.name;
    EXPECT_EQ(out_.got[0], m) << c.name;
    out_.got.clear();
  }
}

TEST_F(LargeSRMReceiverTest, FailureOrNewSessionBetweenFragmentsDiscardsThePart) {
  const std::vector<uint8_t> m = message(3000, 5);
  send(fragment(3000, 0, std::span(m).first(1400)));
  // A NAV for the next packet fails the stream.
  SRMPacketHeader h;
  h.group = group_;
  h.session = session_;
  // Read without advancing seq_, so the next send() carries the very number that the NAV names.
  h.sequence = seq_;
  h.platform_tag = srm_platform_tag();
  rx_.receiver().impl().TEST_receive(srm_datagram(h, SRMPacketType::nav, {}),
                                     InetAddress(ipv4(127, 0, 0, 5), group_.port));
  EXPECT_EQ(out_.failures, 1);
  EXPECT_EQ(rx_.dropped_messages(), 1u);
  // The rest of the message finds no start.
  send(fragment(3000, 1400, std::span(m).subspan(1400)));
  EXPECT_TRUE(out_.got.empty());
  // Still 1: a fragment at offset 1400 with no message held is ignored, not counted.
  EXPECT_EQ(rx_.dropped_messages(), 1u);

  // The position moves to another session between fragments (a sync told by another
  // path than a new-session notice): the next session's fragment does not finish the
  // message even when its offset and total fit.
  send(fragment(3000, 0, std::span(m).first(1400)));
  const Id next{5, 5, 5, 5, 5};
  set_position(next, seq_);
  // Offset 1400 and total 3000 match what is held, so the session alone tells the two apart. The
  // held message is dropped, and this fragment cannot start another.
  send(fragment(3000, 1400, std::span(m).subspan(1400)), next);
  EXPECT_TRUE(out_.got.empty());
  EXPECT_EQ(rx_.dropped_messages(), 2u);
  set_position(session_, seq_);  // back to the fixture's session for the rest

  // A rejoin in the middle of a message: the rest, even through the alternate group
  // (still the first one), finds no start.
  send(fragment(3000, 0, std::span(m).first(1400)));
  ASSERT_TRUE(rx_.rejoin(InetAddress(ipv4(239, 9, 9, 14), net_port(7414))));
  // Already 3 before another packet arrives, because rejoin() itself drops the part.
  EXPECT_EQ(rx_.dropped_messages(), 3u);
  send(fragment(3000, 1400, std::span(m).subspan(1400)));
  EXPECT_TRUE(out_.got.empty());

  // A new session in the middle of a message.
  send(fragment(3000, 0, std::span(m).first(1400)));
  // Taken here instead of written as a fixed number, so the check does not depend on what the
  // position changes and the rejoin announced.
  const size_t announced = out_.sessions.size();
  h.session = Id{4, 4, 4, 4, 4};
  h.sequence = 1;
  // The pulse has no payload; the new session in its header is enough to bring the notice and drop
  // the 1400 bytes held.
  rx_.receiver().impl().TEST_receive(srm_datagram(h, SRMPacketType::pulse, {}),
                                     InetAddress(ipv4(127, 0, 0, 5), group_.port));
  EXPECT_EQ(out_.sessions.size(), announced + 1);
  EXPECT_EQ(rx_.dropped_messages(), 4u);
}

}  // namespace
}  // namespace VIO
