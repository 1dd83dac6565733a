#include "vornhalt/io/net/udp_socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vornhalt/io/net/network_mode.h"
#include "vornhalt/port/udp.h"
#include "vornhalt/testing/loopback_guard_gtest.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"

namespace VIO {
namespace {

using VThread::from_seconds;
using VThread::now;
using VType::DynamicMemoryBuffer;

constexpr uint32_t kLoopback = ipv4(127, 0, 0, 1);

// A buffer holding `text`.
struct buffer_of : DynamicMemoryBuffer {
  explicit buffer_of(std::string_view text)
      : DynamicMemoryBuffer(static_cast<uint32_t>(text.size())) {
    if (!text.empty()) std::memcpy(data(), text.data(), text.size());
    set_length(static_cast<uint32_t>(text.size()));
  }
};

std::string text_of(const VType::MemoryBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.length());
}

// A socket bound to a free port, to receive on.
struct BoundSocket {
  BoundSocket() { EXPECT_TRUE(socket.bind(0)); }
  uint16_t port() const { return socket.local_address().port; }
  UDPSocket socket{16};
};

TEST(UDPSocket, SendAndReceiveOnLoopback) {
  BoundSocket receiver;
  ASSERT_NE(receiver.port(), 0);
  UDPSocket sender(16);
  ASSERT_TRUE(sender.send(buffer_of("hello"), InetAddress(kLoopback, receiver.port())));
  EXPECT_EQ(sender.error(), 0);

  DynamicMemoryBuffer in(0);
  InetAddress from;
  ASSERT_TRUE(receiver.socket.receive(in, from, now() + from_seconds(2)));
  EXPECT_EQ(text_of(in), "hello");
  EXPECT_EQ(from.address, kLoopback);
  // The first send bound the sender: it now has a port, and the reply reaches it.
  EXPECT_NE(sender.local_address().port, 0);
  EXPECT_EQ(from.port, sender.local_address().port);

  ASSERT_TRUE(receiver.socket.send(buffer_of("back"), from));
  ASSERT_TRUE(sender.receive(in, from, now() + from_seconds(2)));
  EXPECT_EQ(text_of(in), "back");
}

TEST(UDPSocket, TwoBufferSendIsOneDatagram) {
  BoundSocket receiver;
  UDPSocket sender(16);
  ASSERT_TRUE(
      sender.send(buffer_of("head:"), buffer_of("tail"), InetAddress(kLoopback, receiver.port())));
  ASSERT_TRUE(
      sender.send(buffer_of(""), buffer_of("only"), InetAddress(kLoopback, receiver.port())));
  DynamicMemoryBuffer in(0);
  InetAddress from;
  ASSERT_TRUE(receiver.socket.receive(in, from, now() + from_seconds(2)));
  EXPECT_EQ(text_of(in), "head:tail");
  ASSERT_TRUE(receiver.socket.receive(in, from, now() + from_seconds(2)));
  EXPECT_EQ(text_of(in), "only");
}

// A port that was free a moment ago, to name in a bind or a group.
uint16_t free_port() {
  BoundSocket probe;
  return probe.port();
}

TEST(UDPSocket, JoinedGroupReceivesGroupSends) {
  UDPSocket receiver(16);
  const uint16_t port = free_port();
  const InetAddress group(ipv4(239, 255, 77, 1), port);
  ASSERT_TRUE(receiver.join(group));
  EXPECT_EQ(receiver.local_address().port, port);
  // Joining a second group on the same port is accepted; one on another port is not.
  EXPECT_TRUE(receiver.join(InetAddress(ipv4(239, 255, 77, 2), port)));
  EXPECT_FALSE(receiver.join(InetAddress(ipv4(239, 255, 77, 3), net_port(host_port(port) ^ 1))));

  // A unicast address only binds, and the group's port is shared.
  UDPSocket unicast(16);
  EXPECT_TRUE(unicast.join(InetAddress(kLoopback, port)));
  EXPECT_EQ(unicast.local_address().port, port);

  UDPSocket sender(16);
  ASSERT_TRUE(sender.send(buffer_of("to the group"), group));
  DynamicMemoryBuffer in(0);
  InetAddress from;
  ASSERT_TRUE(receiver.receive(in, from, now() + from_seconds(2)));
  EXPECT_EQ(text_of(in), "to the group");
}

TEST(UDPSocket, ReceiveErrorsAndDeadlines) {
  DynamicMemoryBuffer in(0);
  InetAddress from;
  {
    // Neither bound nor used for sending: fails at once.
    UDPSocket unbound(16);
    EXPECT_FALSE(unbound.receive(in, from, 0));
    EXPECT_EQ(unbound.error(), UDPSocket::kNotBound);
  }
  BoundSocket s;
  struct Case {
    const char* what;
    VThread::Time deadline;
  } cases[] = {
      {"past", now() - from_seconds(1)},
      {"under a millisecond", now() + 500'000},
      {"short wait", now() + from_seconds(0.02)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    in.set_length(0);
    EXPECT_FALSE(s.socket.receive(in, from, c.deadline));
    EXPECT_EQ(s.socket.error(), 0);
  }
  // Deadline 0 waits for as long as it takes.
  std::thread late([port = s.port()] {
    VThread::sleep(from_seconds(0.05));
    UDPSocket sender(16);
    EXPECT_TRUE(sender.send(buffer_of("late"), InetAddress(kLoopback, port)));
  });
  EXPECT_TRUE(s.socket.receive(in, from, 0));
  late.join();
  EXPECT_EQ(text_of(in), "late");

  // A past deadline still reads a datagram that is already queued.
  UDPSocket sender(16);
  ASSERT_TRUE(sender.send(buffer_of("queued"), InetAddress(kLoopback, s.port())));
  VThread::sleep(from_seconds(0.01));
  ASSERT_TRUE(s.socket.receive(in, from, now() - from_seconds(1)));
  EXPECT_EQ(text_of(in), "queued");
}

// A datagram longer than a buffer that cannot grow fails the receive instead of being
// cut short silently.
TEST(UDPSocket, OverlongDatagramFailsReceive) {
  BoundSocket s;
  UDPSocket sender(16);
  ASSERT_TRUE(sender.send(buffer_of("0123456789abcdef"), InetAddress(kLoopback, s.port())));
  VType::InternalMemoryBuffer small(8);
  InetAddress from;
  EXPECT_FALSE(s.socket.receive(small, from, now() + from_seconds(2)));
  EXPECT_EQ(s.socket.error(), UDPSocket::kReceiveFailed);
  // The next one fits.
  ASSERT_TRUE(sender.send(buffer_of("fits"), InetAddress(kLoopback, s.port())));
  EXPECT_TRUE(s.socket.receive(small, from, now() + from_seconds(2)));
  EXPECT_EQ(s.socket.error(), 0);
  EXPECT_EQ(text_of(small), "fits");
}

TEST(UDPSocket, LargestDatagramArrivesWhole) {
  BoundSocket s;
  ASSERT_TRUE(s.socket.set_buffer_sizes(1 << 18, 1 << 18));
  UDPSocket sender(16);
  DynamicMemoryBuffer big(65507);
  for (uint32_t i = 0; i < 65507; ++i) big.data()[i] = static_cast<uint8_t>(i * 7);
  big.set_length(65507);
  ASSERT_TRUE(sender.send(big, InetAddress(kLoopback, s.port())));
  DynamicMemoryBuffer in(16);
  InetAddress from;
  ASSERT_TRUE(s.socket.receive(in, from, now() + from_seconds(2)));
  ASSERT_EQ(in.length(), 65507u);
  EXPECT_EQ(std::memcmp(in.data(), big.data(), 65507), 0);
  // One byte more is not a datagram: the send fails with the general code.
  big.reserve(65508);
  big.set_length(65508);
  EXPECT_FALSE(sender.send(big, InetAddress(kLoopback, s.port())));
  EXPECT_EQ(sender.error(), UDPSocket::kSendFailed);
}

TEST(UDPSocket, BindErrors) {
  // A named port is shared: two sockets bind the same one (as members of a group do). A
  // socket keeps its first port.
  const uint16_t named = host_port(free_port());
  UDPSocket first(16);
  ASSERT_TRUE(first.bind(named));
  UDPSocket second(16);
  EXPECT_TRUE(second.bind(named));
  EXPECT_FALSE(second.bind(0));
  EXPECT_EQ(second.error(), 0);

  // A free port is its socket's alone: naming it is refused with code 5.
  BoundSocket alone;
  UDPSocket third(16);
  EXPECT_FALSE(third.bind(host_port(alone.port())));
  EXPECT_EQ(third.error(), UDPSocket::kBindRefused);
  // So is a port held by a socket that did not allow reuse.
  const port::SocketHandle plain = port::udp_open();
  ASSERT_NE(plain, port::kNoSocket);
  ASSERT_TRUE(port::udp_bind(plain, 0, 0).ok());
  uint32_t address = 0;
  uint16_t taken = 0;
  ASSERT_TRUE(port::local_name(plain, &address, &taken));
  UDPSocket fourth(16);
  EXPECT_FALSE(fourth.bind(host_port(taken)));
  EXPECT_EQ(fourth.error(), UDPSocket::kBindRefused);
  // The socket keeps the general error texts.
  EXPECT_EQ(fourth.error_text(), "[InvalidErrorCode]");
  EXPECT_EQ(second.error_text(), "[NoError]");
  EXPECT_EQ(fourth.local_address(), InetAddress());
  port::udp_close(plain);

  EXPECT_TRUE(second.set_broadcast());
  EXPECT_TRUE(second.set_multicast_ttl(3));
}

// Many live sockets on free ports, taken by bind(0) and by a first send: no two are given
// the same port, so none receives another's datagrams.
TEST(UDPSocket, LiveSocketsOnFreePortsNeverShareOne) {
  constexpr int kSockets = 2000;
  BoundSocket target;
  std::vector<std::unique_ptr<UDPSocket>> sockets;
  std::map<uint16_t, int> holders;
  for (int i = 0; i < kSockets; ++i) {
    auto s = std::make_unique<UDPSocket>(16);
    // Stops early where the process may not hold this many descriptors.
    if (s->error() == UDPSocket::kCreateFailed) break;
    if (i % 2 == 0) {
      ASSERT_TRUE(s->bind(0)) << i;
    } else {
      ASSERT_TRUE(s->send(buffer_of("x"), InetAddress(kLoopback, target.port()))) << i;
    }
    ASSERT_NE(s->local_address().port, 0) << i;
    ++holders[s->local_address().port];
    sockets.push_back(std::move(s));
  }
  ASSERT_GE(sockets.size(), 500u) << "too few descriptors to show anything";
  ++holders[target.port()];
  int shared = 0;
  for (const auto& [port, count] : holders) shared += count > 1 ? 1 : 0;
  EXPECT_EQ(shared, 0) << "of " << sockets.size() << " sockets";
}

}  // namespace
}  // namespace VIO
