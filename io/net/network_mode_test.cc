// The process-wide network state is computed once per process, so each case here runs
// in a fresh child process with its own configuration.
#include "vornhalt/io/net/network_mode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vornhalt/config/parameters.h"
#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/port/udp.h"
#include "vornhalt/testing/temp_dir.h"
#include "vornhalt/thread/lock_order.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/util/monitor.h"
#include "vornhalt/util/monitor_output.h"
#include "vornhalt/util/monitor_registry.h"

namespace VIO {
namespace {

using VThread::from_seconds;
using VThread::now;

// Every finished monitor line of the process, as "channel: line".
class LineCapture : public VUtil::MonitorOutput {
 public:
  ~LineCapture() override { detach(); }
  void write_line(std::string_view channel, std::string_view line) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(std::string(channel) + ": " + std::string(line));
  }
  int count(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex_);
    int n = 0;
    for (const std::string& l : lines_) n += l == line;
    return n;
  }
  bool contains(const std::string& piece) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const std::string& l : lines_)
      if (l.find(piece) != std::string::npos) return true;
    return false;
  }
  bool has_prefix(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const std::string& l : lines_)
      if (l.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

#define CHILD_CHECK(cond)                                                           \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                                     \
    }                                                                               \
  } while (0)

// In the child: the local sources are the machine file with `config` (and the network
// monitor output switched off), VLOCALMODE is set when `local_env` is, and the "udp" and
// "inet" channels are on.
int run_child(const char* config, bool local_env, int (*body)(LineCapture&)) {
  port::TempDir dir("network_mode_test_");
  const std::string path = dir.path() + "/machine.conf";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 90;
  // Monitor lines stay in the process: the capture below is what these tests read.
  std::fputs("monitor_no_network: 1\n", f);
  std::fputs(config, f);
  std::fclose(f);
  setenv("VREGISTRY_MACHINE", "/nonexistent", 1);
  setenv("VCONFIG", path.c_str(), 1);
  if (local_env)
    setenv("VLOCALMODE", "", 1);
  else
    unsetenv("VLOCALMODE");
  VUtil::MonitorRegistry::instance().enable("udp");
  VUtil::MonitorRegistry::instance().enable("inet");
  LineCapture capture;
  return body(capture);
}

void expect_child(const char* config, bool local_env, int (*body)(LineCapture&)) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(run_child(config, local_env, body)), ::testing::ExitedWithCode(0), "");
}

// The multicast interface line prints the address's stored bytes as a little-endian
// number.
std::string interface_line(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint32_t value =
      uint32_t{a} | (uint32_t{b} << 8) | (uint32_t{c} << 16) | (uint32_t{d} << 24);
  return "udp: Multicast interface " + std::to_string(value);
}

TEST(NetworkMode, NormalModeLetsTheStackChooseUntilTheConfigurationClientReports) {
  expect_child("", false, [](LineCapture& lines) {
    const NetworkMode& mode = network_mode();
    CHILD_CHECK(mode.initialised && !mode.local_mode && !mode.no_multicast);
    CHILD_CHECK(multicast_interface() == 0);
    CHILD_CHECK(multicast_interface() == 0);
    CHILD_CHECK(lines.count("udp: Using any multicast interface") == 1);
    CHILD_CHECK(lines.count("udp: Multicast interface 0") == 2);  // on every query
    CHILD_CHECK(local_host_address() == 0);

    // Before any interface address is known, "" and "localhost" look up this host's
    // name and never answer 127.0.0.1 as found.
    for (const char* text : {"", "localhost"}) {
      const ResolvedHost r = resolve_host(text);
      CHILD_CHECK(!r.ok || (r.address != ipv4(127, 0, 0, 1) && r.address != 0));
    }
    CHILD_CHECK(lines.has_prefix("inet: local host "));

    use_configuration_interface(ipv4(127, 0, 0, 9));
    CHILD_CHECK(lines.count("udp: Using configuration client derived interface 127.0.0.9") == 1);
    CHILD_CHECK(multicast_interface() == ipv4(127, 0, 0, 9));
    CHILD_CHECK(local_host_address() == ipv4(127, 0, 0, 9));
    CHILD_CHECK(lines.count(interface_line(127, 0, 0, 9)) == 1);
    for (const char* text : {"", "localhost"}) {
      const ResolvedHost r = resolve_host(text);
      CHILD_CHECK(r.ok && r.address == ipv4(127, 0, 0, 9));
    }
    CHILD_CHECK(host_address_text("") == "127.0.0.9");

    // A socket made now binds with the interface's address in its local address.
    UDPSocket s(16);
    CHILD_CHECK(s.bind(0));
    CHILD_CHECK(s.local_address().address == ipv4(127, 0, 0, 9));
    const std::string port = std::to_string(host_port(s.local_address().port));
    CHILD_CHECK(lines.contains(": bound to 127.0.0.9:" + port));
    CHILD_CHECK(lines.contains(": created with socket "));
    CHILD_CHECK(lines.contains(": set socket options"));
    CHILD_CHECK(lines.contains(": created event"));
    const InetAddress group(ipv4(239, 255, 77, 30), s.local_address().port);
    CHILD_CHECK(s.join(group));
    CHILD_CHECK(lines.contains(": added membership 239.255.77.30:" + port));
    // A second membership of the same group is refused.
    CHILD_CHECK(!s.join(group));
    CHILD_CHECK(lines.contains(": failed to add membership 239.255.77.30:" + port));
    // A port held without address reuse: the bind is refused and reported.
    const port::SocketHandle plain = port::udp_open();
    CHILD_CHECK(plain != port::kNoSocket && port::udp_bind(plain, 0, 0).ok());
    uint32_t plain_address = 0;
    uint16_t taken = 0;
    CHILD_CHECK(port::local_name(plain, &plain_address, &taken));
    UDPSocket refused(16);
    CHILD_CHECK(!refused.bind(host_port(taken)));
    CHILD_CHECK(lines.has_prefix("udp: Bind error "));
    port::udp_close(plain);

    UDPSocket sender(16);
    VType::DynamicMemoryBuffer data(8);
    std::memcpy(data.data(), "hello", 5);
    data.set_length(5);
    CHILD_CHECK(sender.send(data, InetAddress(ipv4(127, 0, 0, 1), s.local_address().port)));
    VType::DynamicMemoryBuffer in(0);
    InetAddress from;
    CHILD_CHECK(s.receive(in, from, now() + from_seconds(2)));
    CHILD_CHECK(lines.contains(": receive"));
    CHILD_CHECK(lines.contains(": calling WSARecvFrom"));
    CHILD_CHECK(lines.count("udp: WSARecvFrom 127.0.0.1:" + std::to_string(host_port(from.port)) +
                            " returns 5") == 1);
    return 0;
  });
}

TEST(NetworkMode, PlatformInterfaceWinsOverTheConfigurationClient) {
  expect_child("platform_interface: 127.0.0.3\n", false, [](LineCapture& lines) {
    CHILD_CHECK(multicast_interface() == ipv4(127, 0, 0, 3));
    CHILD_CHECK(lines.count("udp: Using config parameter platform_interface 127.0.0.3") == 1);
    CHILD_CHECK(lines.count(interface_line(127, 0, 0, 3)) == 1);
    use_configuration_interface(ipv4(127, 0, 0, 9));
    CHILD_CHECK(multicast_interface() == ipv4(127, 0, 0, 3));
    CHILD_CHECK(local_host_address() == ipv4(127, 0, 0, 3));
    return 0;
  });
  // An address that is not this machine's: sockets are still made, without the option.
  expect_child("platform_interface: 10.9.9.9\n", false, [](LineCapture& lines) {
    UDPSocket s(16);
    CHILD_CHECK(s.error() == 0);
    CHILD_CHECK(lines.contains(": cannot set socket multicast interface"));
    return 0;
  });
}

TEST(NetworkMode, LocalModeFromParameterOrEnvironment) {
  auto body = [](LineCapture&) {
    CHILD_CHECK(network_mode().local_mode);
    CHILD_CHECK(multicast_interface() == ipv4(127, 0, 0, 1));
    use_configuration_interface(ipv4(127, 0, 0, 9));
    CHILD_CHECK(multicast_interface() == ipv4(127, 0, 0, 1));
    // The proxies are off with the parameter, not with the environment variable.
    const size_t proxies = VConfig::params::standalone_mode.get_local() ? 0 : 1;
    CHILD_CHECK(unicast_proxy_addresses(5000).size() == proxies);
    UDPSocket s(16);
    CHILD_CHECK(s.bind(0));
    CHILD_CHECK(s.local_address().address == ipv4(127, 0, 0, 1));
    CHILD_CHECK(s.join(InetAddress(ipv4(239, 255, 77, 50), s.local_address().port)));
    return 0;
  };
  expect_child("standalone_mode: 1\nserver_unicast_addresses: 10.0.0.7\n", false, body);
  expect_child("server_unicast_addresses: 10.0.0.7\n", true, body);  // VLOCALMODE, empty
}

// Two sockets on one port: a send to the group reaches both (it is a loopback
// broadcast), a unicast send only the one the system picks.
int count_arrivals(UDPSocket& a, UDPSocket& b, const char* text) {
  int n = 0;
  VType::DynamicMemoryBuffer in(0);
  InetAddress from;
  for (UDPSocket* s : {&a, &b}) {
    if (s->receive(in, from, now() + from_seconds(0.3)) &&
        std::string(reinterpret_cast<char*>(in.data()), in.length()) == text)
      ++n;
  }
  return n;
}

TEST(NetworkMode, NoMulticastModeJoinOnlyBindsAndGroupSendsGoToLoopbackBroadcast) {
  expect_child("no_multicast_mode: 1\n", false, [](LineCapture& lines) {
    CHILD_CHECK(network_mode().no_multicast && !network_mode().local_mode);
    // Both bind a port that was free a moment ago (a free port of their own is not shared).
    uint16_t port = 0;
    {
      UDPSocket probe(16);
      CHILD_CHECK(probe.bind(0));
      port = probe.local_address().port;
    }
    UDPSocket a(16);
    CHILD_CHECK(a.bind(host_port(port)));
    UDPSocket b(16);
    const InetAddress group(ipv4(239, 255, 77, 20), port);
    CHILD_CHECK(b.join(group));
    CHILD_CHECK(b.local_address().port == port);
    CHILD_CHECK(!lines.contains(": added membership"));

    UDPSocket sender(16);
    VType::DynamicMemoryBuffer data(8);
    std::memcpy(data.data(), "group", 5);
    data.set_length(5);
    CHILD_CHECK(sender.send(data, group));
    CHILD_CHECK(count_arrivals(a, b, "group") == 2);
    std::memcpy(data.data(), "unicast", 7);
    data.set_length(7);
    CHILD_CHECK(sender.send(data, InetAddress(ipv4(127, 0, 0, 1), port)));
    CHILD_CHECK(count_arrivals(a, b, "unicast") == 1);
    return 0;
  });
}

TEST(NetworkMode, ServerUnicastAddresses) {
  // The interface address stands in for the host name's address ("localhost" answers
  // it once known); the lone 0 and the empty item are ignored.
  expect_child("server_unicast_addresses: localhost, 0,,10.0.0.7\n", false, [](LineCapture&) {
    CHILD_CHECK(unicast_proxy_addresses(0).empty());
    use_configuration_interface(ipv4(127, 0, 0, 9));
    const std::set<InetAddress> got = unicast_proxy_addresses(5000);
    const std::set<InetAddress> want = {InetAddress(ipv4(127, 0, 0, 9), net_port(5000)),
                                        InetAddress(ipv4(10, 0, 0, 7), net_port(5000))};
    CHILD_CHECK(got == want);
    // Built once: the port is the caller's each time.
    CHILD_CHECK(
        unicast_proxy_addresses(6000).count(InetAddress(ipv4(10, 0, 0, 7), net_port(6000))) == 1);
    return 0;
  });
}

TEST(NetworkMode, LockDebugAndPerformanceTimers) {
  expect_child("lock_debug: 1\nuse_performance_timers: 1\n", false, [](LineCapture& lines) {
    CHILD_CHECK(!VThread::use_performance_timers.load());
    network_startup();
    CHILD_CHECK(VThread::use_performance_timers.load());
    network_mode();
    CHILD_CHECK(VThread::lock_debug_level.load() == 1);
    CHILD_CHECK(VUtil::channels::lock_debug().enabled());
    // Two threads taking two locks in opposite orders: the checker's text arrives on
    // the "lock_debug" channel.
    VThread::Mutex first;
    VThread::Mutex second;
    std::thread([&] {
      VThread::ScopedLock a(first);
      VThread::ScopedLock b(second);
    }).join();
    std::thread([&] {
      VThread::ScopedLock b(second);
      VThread::ScopedLock a(first);
    }).join();
    CHILD_CHECK(lines.has_prefix("lock_debug: *** Lock order violation"));
    return 0;
  });
}

}  // namespace
}  // namespace VIO
