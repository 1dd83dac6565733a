// Local mode across processes: every program bound to a port receives every local-mode
// datagram sent to that port, whatever address it was sent to.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "vornhalt/io/inet_address.h"
#include "vornhalt/io/network_mode.h"
#include "vornhalt/io/udp_socket.h"
#include "vornhalt/port/executable_path.h"
#include "vornhalt/port/subprocess.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"

namespace VIO {
namespace {

using VThread::from_seconds;
using VThread::now;

// The index pairs each text with the sender's destination of the same index, so "to-group" goes to
// 239.255.77.40.
constexpr const char* kTexts[] = {"to-group", "to-unicast"};

// The body of a child process, chosen by VT_UDP_CHILD: "receive PORT" binds PORT (0 for
// any), reports "bound PORT ADDRESS" and the texts it receives as "got TEXT"; "send
// PORT" sends each text, the first to a group, the second to 127.0.0.1, on PORT.
int child_main(const char* command) {
  unsigned port = 0;
  // Each failure has its own code, which becomes the child's exit status: 3 not in local mode, 4
  // bind failed, 5 send failed, 6 unknown command.
  if (!network_mode().local_mode) return 3;
  if (std::sscanf(command, "receive %u", &port) == 1) {
    UDPSocket s(16);
    if (!s.bind(static_cast<uint16_t>(port))) return 4;
    std::fprintf(stderr, "bound %u %s\n", host_port(s.local_address().port),
                 address_text(s.local_address().address).c_str());
    VType::DynamicMemoryBuffer in(0);
    InetAddress from;
    // One deadline covers both datagrams, so their spacing does not lengthen the wait.
    const VThread::Time end = now() + from_seconds(10);
    // Stops after two datagrams or at the first failed receive and returns 0 either way, so the
    // parent has to check the printed texts as well as the exit status.
    for (int got = 0; got < 2 && s.receive(in, from, end);) {
      std::fprintf(stderr, "got %.*s\n", static_cast<int>(in.length()),
                   reinterpret_cast<const char*>(in.data()));
      ++got;
    }
    return 0;
  }
  if (std::sscanf(command, "send %u", &port) == 1) {
    UDPSocket s(16);
    const InetAddress to[] = {InetAddress(ipv4(239, 255, 77, 40), net_port(port)),
                              InetAddress(ipv4(127, 0, 0, 1), net_port(port))};
    for (int i = 0; i < 2; ++i) {
      VType::DynamicMemoryBuffer data(32);
      // The terminator is not sent, which is why the receiver prints with an explicit length.
      const size_t n = std::strlen(kTexts[i]);
      std::memcpy(data.data(), kTexts[i], n);
      data.set_length(static_cast<uint32_t>(n));
      if (!s.send(data, to[i])) return 5;
    }
    return 0;
  }
  return 6;
}

// start_child runs this executable again with a filter for this test; being disabled, it stays out
// of ordinary runs. _Exit makes child_main's result the process status and may leave buffered
// output unwritten, hence the flush of stdout first.
TEST(LocalModeChild, DISABLED_Run) {
  const char* command = std::getenv("VT_UDP_CHILD");
  ASSERT_NE(command, nullptr);
  std::fflush(stdout);
  std::_Exit(child_main(command));
}

std::unique_ptr<port::Subprocess> start_child(const std::string& command) {
  return port::Subprocess::start(
      {port::executable_path(), "--gtest_filter=LocalModeChild.DISABLED_Run",
       "--gtest_also_run_disabled_tests", "--gtest_brief=1"},
      {{"VT_UDP_CHILD", command},
       {"VLOCALMODE", ""},
       {"VREGISTRY_MACHINE", "/nonexistent"},
       {"VCONFIG", "/nonexistent"}});
}

// The line feed is part of the match, so a line still being written does not count.
bool has_line(std::string_view text, const std::string& line) {
  return text.find(line + "\n") != std::string_view::npos;
}

// The order matters: the first child picks the port, the second joins it, and the sender starts
// only once both have reported their binding, because a datagram sent before a socket is bound is
// lost to it.
TEST(LocalMode, TwoProgramsOnOnePortBothReceiveEverySend) {
  auto first = start_child("receive 0");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->read_stderr_until(
      [](std::string_view t) { return t.find('\n') != std::string_view::npos; }, 10));
  unsigned port = 0;
  char address[32] = {};
  ASSERT_EQ(std::sscanf(first->stderr_text().c_str(), "bound %u %31s", &port, address), 2)
      << first->stderr_text();
  EXPECT_STREQ(address, "127.0.0.1");

  auto second = start_child("receive " + std::to_string(port));
  ASSERT_NE(second, nullptr);
  const std::string bound = "bound " + std::to_string(port) + " 127.0.0.1";
  ASSERT_TRUE(second->read_stderr_until([&](std::string_view t) { return has_line(t, bound); }, 10))
      << second->stderr_text();

  auto sender = start_child("send " + std::to_string(port));
  ASSERT_NE(sender, nullptr);
  EXPECT_EQ(sender->wait_exit(10), 0) << sender->stderr_text();

  for (port::Subprocess* receiver : {first.get(), second.get()}) {
    EXPECT_EQ(receiver->wait_exit(10), 0);
    for (const char* text : kTexts)
      EXPECT_TRUE(has_line(receiver->stderr_text(), std::string("got ") + text))
          << receiver->stderr_text();
  }
}

}  // namespace
}  // namespace VIO
