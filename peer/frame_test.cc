// The peer program end to end: started as a process, with the collector.
#include "vornhalt/peer/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/net/multicast_monitor_output.h"
#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/testing/loopback_guard_gtest.h"
#include "vornhalt/testing/subprocess.h"
#include "vornhalt/testing/temp_dir.h"
#include "vornhalt/util/monitor.h"
#include "vornhalt/util/monitor_registry.h"

namespace VPeer {
namespace {

// test ports: 41881-41886 (scripts/check-test-ports.sh)

using ::testing::HasSubstr;

// The peer with its standard output joined to its standard error, which the test reads.
std::unique_ptr<port::Subprocess> start_peer(const std::vector<std::string>& args,
                                             const char* vmonitor = nullptr) {
  // The shell receives the peer's path as $0 and replaces itself with the peer through exec, so
  // the signal sent by terminate and the exit status seen by wait_exit are the peer's own.
  std::string command = "exec \"$0\"";
  // The words are joined without quoting, so the shell splits them again: an empty argument
  // vanishes and "--name 5" arrives as two arguments.
  for (const std::string& a : args) command += " " + a;
  command += " 1>&2";
  std::vector<port::Subprocess::EnvChange> env{{"VMONITOR", std::nullopt}};
  if (vmonitor != nullptr) env[0].value = vmonitor;
  return port::Subprocess::start({"/bin/sh", "-c", command, VT_BINARY_DIR "/peer/platform_peer"},
                                 env);
}

bool has(std::string_view text, std::string_view piece) {
  return text.find(piece) != std::string_view::npos;
}

int count(const std::string& text, std::string_view piece) {
  int n = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

struct Datagram : VType::DynamicMemoryBuffer {
  explicit Datagram(const std::vector<uint8_t>& bytes)
      : VType::DynamicMemoryBuffer(static_cast<uint32_t>(bytes.size())) {
    for (size_t i = 0; i < bytes.size(); ++i) data()[i] = bytes[i];
    // The bytes are written straight into the buffer's storage; the length has to be set
    // afterwards for them to count as content.
    set_length(static_cast<uint32_t>(bytes.size()));
  }
};

TEST(PeerProgram, CollectorPrintsWhatProgramsSendAndStopsOnSigterm) {
  struct Case {
    uint16_t monitor_port;
    uint16_t health_port;
    std::string faults;
    int copies;
    const char* vmonitor;  // the peer's own channels
  } cases[] = {
      {41881, 41882, "", 1, nullptr},
      {41883, 41884, "--fault_duplicate=100 --fault_seed=5", 2, nullptr},
      // The ports from a configuration file, which the peer's own runtime reads too: its
      // socket lines are still not sent to the group it collects.
      {41885, 41886, "--config=CONFIG", 1, "all"},
  };
  port::TempDir dir("peer_frame_test_");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    std::vector<std::string> args{"collector", c.faults};
    const std::string ports = "monitor_mcast_port: " + std::to_string(c.monitor_port) +
                              "\nhealth_mcast_port: " + std::to_string(c.health_port) + "\n";
    if (c.faults == "--config=CONFIG") {
      const std::string path = dir.path() + "/peer.conf";
      std::FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fputs(ports.c_str(), f);
      std::fclose(f);
      args[1] = "--config=" + path;
    } else {
      args.push_back("--monitor_mcast_port=" + std::to_string(c.monitor_port));
      args.push_back("--health_mcast_port " + std::to_string(c.health_port));
    }
    auto peer = start_peer(args, c.vmonitor);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->read_stderr_until(
        [](std::string_view t) { return has(t, "platform_peer: ready"); }, 20))
        << peer->stderr_text();
    if (c.faults.starts_with("--fault")) {
      EXPECT_THAT(peer->stderr_text(), HasSubstr("platform_peer: fault shim seed 5: drop 0% "
                                                 "duplicate 100% reorder 0% delay 0%"));
    }

    // A program's monitor line, through the runtime's network output.
    VUtil::MonitorRegistry registry;
    VIO::MonitorNetworkSettings settings;
    settings.mcast_port = c.monitor_port;
    VIO::MulticastMonitorOutput output(registry, settings);
    VUtil::Monitor udp("udp", registry);
    registry.enable("udp");
    udp << "started\n";
    // A health event and a malformed one.
    VIO::UDPSocket sender(16);
    const VIO::InetAddress health(VIO::ipv4(239, 255, 255, 252), VIO::net_port(c.health_port));
    sender.send(Datagram({0x61, 0x5A, 0, 2, 1, 0, 0, 0, 4, 'h', 'o', 's', 't', 0, 0, 0, 1, 'a'}),
                health);
    sender.send(Datagram({0x61, 0x5A, 0, 2, 9}), health);

    ASSERT_TRUE(peer->read_stderr_until(
        [&](std::string_view t) {
          return has(t, "health event field of unknown kind 9") && has(t, "udp: started") &&
                 has(t, "host=\"a\"");
        },
        20))
        << peer->stderr_text();
    peer->read_stderr_for(0.2);
    const std::string& text = peer->stderr_text();
    EXPECT_THAT(text, HasSubstr("\nudp: started\n"));
    EXPECT_THAT(text, ::testing::ContainsRegex("health from 127\\.0\\.0\\.1:[0-9]+: host=\"a\"\n"));
    EXPECT_EQ(count(text, "udp: started"), c.copies);
    // Its own socket lines, on standard error, are not sent to the group it collects: it
    // received the three datagrams of the test and nothing more.
    if (c.vmonitor != nullptr) {
      EXPECT_EQ(count(text, "udp: WSARecvFrom "), 3);
    }

    peer->terminate();
    EXPECT_EQ(peer->wait_exit(10), 0);
    EXPECT_THAT(peer->stderr_text(), HasSubstr("platform_peer: stopping on signal 15"));
  }
}

// The two command lines fail at different points: the unknown option in Options::parse, the
// unknown service later, when peer_main looks the name up. Both must end with status 2.
TEST(PeerProgram, BadCommandLineExitsWithUsage) {
  auto peer = start_peer({"--no_such_option=1"});
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->wait_exit(10), 2);
  EXPECT_THAT(peer->stderr_text(), HasSubstr("unknown option --no_such_option"));
  EXPECT_THAT(peer->stderr_text(), HasSubstr("usage: platform_peer"));
  auto unknown = start_peer({"no_such_service"});
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->wait_exit(10), 2);
  EXPECT_THAT(unknown->stderr_text(), HasSubstr("no service named no_such_service"));
}

}  // namespace
}  // namespace VPeer
