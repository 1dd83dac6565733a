// Local mode across processes: every program bound to a port receives every local-mode
// datagram sent to that port, whatever address it was sent to.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/net/network_mode.h"
#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/io/rpc/client.h"
#include "vornhalt/io/rpc/message_header.h"
#include "vornhalt/port/executable_path.h"
#include "vornhalt/testing/subprocess.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VIO {
namespace {

using VThread::from_seconds;
using VThread::now;

constexpr const char* kTexts[] = {"to-group", "to-unicast"};

// A server of one invocation: answers the request's DATA parts with the one-part
// response "ok" until it is acknowledged.
void answer_until_ack(UDPSocket& server) {
  VType::DynamicMemoryBuffer in(0);
  InetAddress from;
  const VThread::Time end = now() + from_seconds(10);
  while (server.receive(in, from, end)) {
    VType::MemorySource source(&in, false);
    MessageHeader h;
    if (!h.read(source)) continue;
    if (h.kind == kAck) return;
    if (h.kind != kData && h.kind != kRequest) continue;
    h.kind = kData;
    h.count = 1;
    h.index = 0;
    VType::DynamicMemoryBuffer out(64);
    VType::MemorySink sink(&out, false);
    h.write(sink);
    sink.put_bytes(2, "ok");
    server.send(out, from);
  }
}

// A client in local mode invokes a server named by another address than loopback; its
// datagrams go to the loopback broadcast, and the answers come from loopback.
int invoke_in_local_mode() {
  UDPSocket server(16);
  if (!server.bind(0)) return 7;
  const uint16_t port = server.local_address().port;
  std::thread serving([&server] { answer_until_ack(server); });
  // Retries enough for a loaded machine (about 5 s of silence): an answer ends it at once.
  Client client(from_seconds(0.05), 8, from_seconds(10));
  VType::DynamicMemoryBuffer request(8);
  request.set_length(1);
  request.data()[0] = 'q';
  auto response = client.invoke(InetAddress(ipv4(10, 1, 2, 3), port), request, false);
  serving.join();
  if (!response) return 8;
  std::string text(response->available(), '\0');
  if (!response->get_bytes(static_cast<uint32_t>(text.size()), text.data()) || text != "ok")
    return 9;
  return 0;
}

// The body of a child process, chosen by VT_UDP_CHILD: "receive PORT" binds PORT (0 for
// any), reports "bound PORT ADDRESS" and the texts it receives as "got TEXT"; "send
// PORT" sends each text, the first to a group, the second to 127.0.0.1, on PORT;
// "invoke" runs invoke_in_local_mode.
int child_main(const char* command) {
  unsigned port = 0;
  if (!network_mode().local_mode) return 3;
  if (std::string_view(command) == "invoke") return invoke_in_local_mode();
  if (std::sscanf(command, "receive %u", &port) == 1) {
    UDPSocket s(16);
    if (!s.bind(static_cast<uint16_t>(port))) return 4;
    std::fprintf(stderr, "bound %u %s\n", host_port(s.local_address().port),
                 address_text(s.local_address().address).c_str());
    VType::DynamicMemoryBuffer in(0);
    InetAddress from;
    const VThread::Time end = now() + from_seconds(10);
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
      const size_t n = std::strlen(kTexts[i]);
      std::memcpy(data.data(), kTexts[i], n);
      data.set_length(static_cast<uint32_t>(n));
      if (!s.send(data, to[i])) return 5;
    }
    return 0;
  }
  return 6;
}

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

bool has_line(std::string_view text, const std::string& line) {
  return text.find(line + "\n") != std::string_view::npos;
}

TEST(LocalMode, TwoProgramsOnOnePortBothReceiveEverySend) {
  // A port that was free a moment ago: both programs name it (a free port of their own
  // would not be shared).
  unsigned port = 0;
  {
    UDPSocket probe(16);
    ASSERT_TRUE(probe.bind(0));
    port = host_port(probe.local_address().port);
  }
  auto first = start_child("receive " + std::to_string(port));
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->read_stderr_until(
      [](std::string_view t) { return t.find('\n') != std::string_view::npos; }, 10));
  unsigned bound_port = 0;
  char address[32] = {};
  ASSERT_EQ(std::sscanf(first->stderr_text().c_str(), "bound %u %31s", &bound_port, address), 2)
      << first->stderr_text();
  EXPECT_EQ(bound_port, port);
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

TEST(LocalMode, TheRequestClientTakesAnswersFromLoopback) {
  auto child = start_child("invoke");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->wait_exit(20), 0) << child->stderr_text();
}

}  // namespace
}  // namespace VIO
