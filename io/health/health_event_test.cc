/*
 * Checks the datagram bytes of health events, when they are sent, and the real socket path. Most
 * tests hold a Capture and compare what it collected with hand-written hex. The channel tests need
 * their own parameter values, so each runs a helper in a child process and reads the result from
 * its exit code: 0 is success, and each other value names the check that failed.
 */
#include "vornhalt/io/health/health_event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vornhalt/io/health/health_channel.h"
#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/testing/loopback_guard_gtest.h"
#include "vornhalt/testing/temp_dir.h"
#include "vornhalt/testing/test_capture.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"

namespace VIO {
namespace {

using testing::Capture;
using testing::hex;
using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const HealthEvent& e) { return Bytes(e.bytes().begin(), e.bytes().end()); }

// Each case gets a fresh event, so its bytes are the four header bytes followed by that case's
// fields alone. The negative time pins two's complement (-2 ends in FE), and the count 0xFFFFFFFE
// shows that large unsigned values pass unchanged.
TEST(HealthEvent, EveryFieldKindHasItsExactBytes) {
  Capture capture;
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*add)(HealthEvent&);
    const char* fields;  // after the magic and the version
  } cases[] = {
      {"text", [](HealthEvent& e) { e.add_text("host", "a"); }, "01 00000004 686F7374 00000001 61"},
      {"empty text", [](HealthEvent& e) { e.add_text("", ""); }, "01 00000000 00000000"},
      {"time", [](HealthEvent& e) { e.add_time(0x0102030405060708); }, "00 0102030405060708"},
      {"negative time", [](HealthEvent& e) { e.add_time(-2); }, "00 FFFFFFFFFFFFFFFE"},
      // Doubles go in little-endian byte order: 2000.0 is 0x409F400000000000.
      {"double", [](HealthEvent& e) { e.add_double("ms", 2000.0); },
       "02 00000002 6D73 0000000000409F40"},
      {"count", [](HealthEvent& e) { e.add_count("n", 0xFFFFFFFE); }, "04 00000001 6E FFFFFFFE"},
      {"in order", [](HealthEvent& e) { e.add_count("n", 1).add_time(1).add_text("k", "v"); },
       "04 00000001 6E 00000001  00 0000000000000001  01 00000001 6B 00000001 76"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HealthEvent e;
    ASSERT_TRUE(e.enabled());
    c.add(e);
    Bytes expected = hex("615A 0002");
    const Bytes fields = hex(c.fields);
    expected.insert(expected.end(), fields.begin(), fields.end());
    EXPECT_EQ(bytes_of(e), expected);
  }
  // The Part's own example, whole.
  HealthEvent e;
  e.add_text("host", "a");
  EXPECT_EQ(bytes_of(e), hex("61 5A 00 02 01 00 00 00 04 68 6F 73 74 00 00 00 01 61"));
}

// Covers the three states of an event: no fields (not sent), fields but no send() call (sent by
// the destructor), and send() called twice (sent once).
TEST(HealthEvent, SentOnceWhenSomethingWasAdded) {
  Capture capture;
  { HealthEvent nothing; }
  EXPECT_TRUE(capture.health().empty());

  {
    HealthEvent forgotten;
    forgotten.add_count("n", 1);
  }  // the destructor sends it
  ASSERT_EQ(capture.health().size(), 1u);
  EXPECT_EQ(capture.health()[0], hex("615A0002 04 00000001 6E 00000001"));

  HealthEvent twice;
  twice.add_text("k", "v");
  EXPECT_FALSE(twice.sent());
  twice.send();
  twice.send();
  EXPECT_TRUE(twice.sent());
  // One datagram came from the forgotten event and one from this one; a second send() that was not
  // suppressed would make it 3.
  EXPECT_EQ(capture.health().size(), 2u);
}

// Has to run before anything in the process reads a parameter, so the child helpers call it first.
// The last argument, 1, replaces values inherited from the environment.
void use_machine_file(const std::string& path) {
  setenv("VREGISTRY_MACHINE", "/nonexistent", 1);
  setenv("VCONFIG", path.c_str(), 1);
}

TEST(HealthEvent, NoBuffersReportNamesHostAndSocket) {
  Capture capture;
  send_rpc_no_buffers_event("10.1.2.3:5000");
  const std::string host = health_host_text();
  ASSERT_EQ(host, host_address_text(""));
  Bytes expected = hex("615A0002 01 00000004 686F7374");
  // The host is a dotted quad of at most 15 characters, so the three high bytes of the length are
  // 0 and one byte holds the size.
  const Bytes length = {0, 0, 0, static_cast<uint8_t>(host.size())};
  expected.insert(expected.end(), length.begin(), length.end());
  expected.insert(expected.end(), host.begin(), host.end());
  // The lengths are in hex: 0D is the 13 characters of the socket text and 13 is the 19 characters
  // of "rpc_send_no_buffers".
  const Bytes rest =
      hex("01 00000006 736F636B6574 0000000D 31302E312E322E333A35303030"
          "04 00000013 7270635F73656E645F6E6F5F62756666657273 00000001");
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(capture.health(), std::vector<Bytes>{expected});
}

// The process's parameters are read once, so these run in a child with a machine file
// of their own.
class HealthChannelTest : public ::testing::Test {
 protected:
  // The machine file with `text`; the child points VCONFIG at it (use_machine_file).
  std::string machine_file(const std::string& text) {
    const std::string path = dir_.path() + "/machine.conf";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    // EXPECT_NE does not leave the function, so a failed open still arrives here and must not
    // reach fputs.
    if (f != nullptr) {
      std::fputs(text.c_str(), f);
      std::fclose(f);
    }
    return path;
  }
  port::TempDir dir_{"health_channel_test_"};
};

// Returns 2 if the event was enabled or wrote even its header, 3 if the send created the channel,
// and 0 when neither happened.
int send_with_port_zero(const std::string& machine_file) {
  use_machine_file(machine_file);
  HealthEvent e;
  e.add_text("host", "a").send();
  if (e.enabled() || !e.bytes().empty()) return 2;
  return health_channel_created() ? 3 : 0;
}

TEST_F(HealthChannelTest, PortZeroSendsNothingAndMakesNoSocket) {
  // The threadsafe style starts the test binary afresh for the child, which therefore has not yet
  // read its parameters when the helper sets the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string file = machine_file("health_mcast_port: 0\n");
  EXPECT_EXIT(std::_Exit(send_with_port_zero(file)), ::testing::ExitedWithCode(0), "");
}

// An event reaches a socket that joined the health group.
int send_to_group(const std::string& machine_file, uint16_t port) {
  use_machine_file(machine_file);
  UDPSocket receiver(16);
  // Joining comes before sending, since a datagram sent to the group before the socket is a member
  // would not be delivered to it.
  if (!receiver.join(InetAddress(ipv4(239, 255, 255, 252), net_port(port)))) return 2;
  HealthEvent().add_text("host", "a").add_count("n", 7).send();
  // The datagram is 4 + 14 + 10 = 28 bytes, more than the 16 given here, so the comparison below
  // also covers a receive beyond that figure.
  VType::DynamicMemoryBuffer got(16);
  InetAddress from;
  // The five-second deadline turns a lost datagram into exit code 3 instead of a hang.
  if (!receiver.receive(got, from, VThread::now() + VThread::from_seconds(5))) return 3;
  const Bytes expected = hex("615A0002 01 00000004 686F7374 00000001 61 04 00000001 6E 00000007");
  if (Bytes(got.bytes().begin(), got.bytes().end()) != expected) return 4;
  return from.port != 0 && health_channel_created() ? 0 : 5;
}

TEST_F(HealthChannelTest, EventsGoToTheHealthGroup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The port must equal the one passed to send_to_group below, where the receiver joins on it.
  const std::string file = machine_file("health_mcast_port: 41873\n");
  EXPECT_EXIT(std::_Exit(send_to_group(file, 41873)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace VIO
