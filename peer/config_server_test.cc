// The configuration server against the runtime's global configuration source, both in
// this process, each test on a port of its own (tests run side by side in one
// namespace).
#include "vornhalt/peer/config_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vornhalt/config/config_store.h"
#include "vornhalt/config/global_source.h"
#include "vornhalt/config/parameter.h"
#include "vornhalt/config/parameters.h"
#include "vornhalt/io/global/global_configuration.h"
#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/net/network_mode.h"
#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/port/registry.h"
#include "vornhalt/testing/loopback_guard_gtest.h"
#include "vornhalt/testing/subprocess.h"
#include "vornhalt/testing/temp_dir.h"
#include "vornhalt/thread/rwlock.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/util/monitor.h"
#include "vornhalt/util/monitor_output.h"
#include "vornhalt/util/monitor_registry.h"

namespace VPeer {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using VIO::ConfigMap;
using VIO::FetchSettings;
using VIO::GlobalConfiguration;

// The lines of one channel of the process registry while alive.
class Lines : public VUtil::MonitorOutput {
 public:
  ~Lines() override { detach(); }
  explicit Lines(std::string channel) : channel_(std::move(channel)) {}
  void write_line(std::string_view channel, std::string_view line) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (channel == channel_) lines_.emplace_back(line);
  }
  bool claims_channel(std::string_view channel) override { return channel == channel_; }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

 private:
  std::string channel_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A configuration server serving on a thread of its own until the object goes.
class RunningServer {
 public:
  explicit RunningServer(ConfigServerSettings settings, uint16_t port = 0,
                         const FaultSettings& faults = FaultSettings{})
      : server_(faults, with_port(std::move(settings), port)) {
    open_ = server_.open();
    port_ = server_.port();  // before the socket belongs to the serving thread
    thread_ = std::thread([this] {
      while (!stop_.load()) server_.serve(VThread::now() + VThread::from_seconds(0.05));
    });
  }
  ~RunningServer() {
    stop_ = true;
    thread_.join();
  }
  bool open() const { return open_; }
  uint16_t port() const { return port_; }
  int requests() const { return server_.requests(); }
  int answered() const { return server_.answered(); }

 private:
  static ConfigServerSettings with_port(ConfigServerSettings s, uint16_t port) {
    s.port = port;
    return s;
  }
  ConfigServer server_;
  bool open_ = false;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

ConfigServerSettings serving(ConfigEntries entries, std::string prefix = "alpha") {
  ConfigServerSettings s;
  s.prefix = std::move(prefix);
  s.entries = std::move(entries);
  return s;
}

// Writes text to dir/name and returns the path.
std::string write_file(const port::TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir.path() + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr) << path;
  if (f != nullptr) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  return path;
}

FetchSettings client(uint16_t port, bool trace = true) {
  FetchSettings s;
  s.port = port;
  s.prefix = "alpha";
  s.disable_dns = true;
  s.trace = trace;
  s.adapters = VIO::configuration_adapters();
  return s;
}

// What a fetch needs besides its settings; the reporters it installs are removed again.
class ConfigServerTest : public ::testing::Test {
 protected:
  // The network start-up creates the process's monitor output, which registers itself
  // while it is built: done here, before any server thread could write a line meanwhile.
  void SetUp() override { VIO::network_startup(); }
  void TearDown() override {
    VThread::scheduling_reporter = nullptr;
    VThread::set_rwlock_error_reporter(nullptr);
  }
  GlobalConfiguration::Options options(const FetchSettings& settings) {
    GlobalConfiguration::Options o;
    o.settings = settings;
    return o;
  }
};

TEST_F(ConfigServerTest, EachMethodReachesTheServer) {
  const std::string disabled =
      "DNS lookup of vornhalt-config has been disabled via 'disable_dns' parameter";
  struct Case {
    const char* what;
    bool cluster;
    bool broadcast_only;
    int silent;
    const char* dns_name;  // nullptr: DNS disabled
    std::vector<std::string> trace;
  } cases[] = {
      {"localhost",
       false,
       false,
       0,
       nullptr,
       {disabled, "global source: configuration packet from localhost"}},
      {"DNS",
       false,
       false,
       0,
       "127.0.0.2",
       {"global source: configuration packet via DNS lookup of 127.0.0.2"}},
      {"broadcast on the loopback adapter",
       false,
       true,
       0,
       nullptr,
       {disabled, "global source: configuration packet via broadcast configuration request"}},
      {"cluster",
       true,
       false,
       1,
       nullptr,
       {"global source: configuration packet from other machines in server cluster"}},
      {"cluster, localhost first",
       true,
       false,
       0,
       nullptr,
       {"global source: configuration packet from localhost"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigServerSettings s = serving({{"finder_port", "49979"}});
    s.broadcast_only = c.broadcast_only;
    s.silent_requests = c.silent;
    RunningServer server(std::move(s));
    ASSERT_TRUE(server.open());
    FetchSettings settings = client(server.port());
    if (c.dns_name != nullptr) {
      settings.disable_dns = false;
      settings.dns_name = c.dns_name;
    }
    settings.cluster = c.cluster;
    settings.cluster_servers = {
        VIO::InetAddress(VIO::ipv4(127, 0, 0, 3), VIO::net_port(server.port())),
        VIO::InetAddress(VIO::ipv4(127, 0, 0, 4), VIO::net_port(server.port()))};
    Lines trace("trace_config_protocol");
    GlobalConfiguration state(options(settings));
    ConfigMap values;
    // The methods before the one that answers wait out this time-out.
    ASSERT_TRUE(state.fetch_attempt(values, 0.5));
    EXPECT_EQ(values, (ConfigMap{{"finder_port", "49979"}}));
    EXPECT_THAT(trace.lines(), ElementsAreArray(c.trace));
  }
}

TEST_F(ConfigServerTest, TheFirstMethodThatCanBeAnsweredWins) {
  // One server that answers whatever reaches it: DNS comes before localhost, localhost
  // before the broadcast, each taking one request.
  struct Case {
    const char* dns_name;
    std::string trace;
  } cases[] = {
      {"127.0.0.2", "global source: configuration packet via DNS lookup of 127.0.0.2"},
      {nullptr, "global source: configuration packet from localhost"},
  };
  for (const Case& c : cases) {
    RunningServer server(serving({{"a", "1"}}));
    ASSERT_TRUE(server.open());
    FetchSettings settings = client(server.port());
    if (c.dns_name != nullptr) {
      settings.disable_dns = false;
      settings.dns_name = c.dns_name;
    }
    Lines trace("trace_config_protocol");
    GlobalConfiguration state(options(settings));
    ConfigMap values;
    ASSERT_TRUE(state.fetch_attempt(values, 2.0));
    EXPECT_THAT(trace.lines(), Contains(c.trace));
    EXPECT_EQ(server.requests(), 1);
  }
}

TEST_F(ConfigServerTest, AnotherPlatformIsNotAnsweredAndItsAnswersAreNotTaken) {
  RunningServer foreign(serving({{"a", "1"}}, "beta"));
  ASSERT_TRUE(foreign.open());
  GlobalConfiguration state(options(client(foreign.port(), false)));
  ConfigMap values;
  EXPECT_FALSE(state.fetch_attempt(values, 0.2));
  EXPECT_EQ(foreign.requests(), 0);
  EXPECT_EQ(foreign.answered(), 0);

  // A responder that answers first for another platform, then for ours: the wait goes
  // on past the foreign answer.
  VIO::UDPSocket responder(16);
  ASSERT_TRUE(responder.bind(0));
  const VIO::InetAddress to(VIO::ipv4(127, 0, 0, 1), responder.local_address().port);
  std::thread answer([&] {
    VType::DynamicMemoryBuffer request(64);
    VIO::InetAddress from;
    if (!responder.receive(request, from, VThread::now() + VThread::from_seconds(5))) return;
    VType::InternalMemoryBuffer out(1024);
    uint8_t field[VConfig::kPrefixFieldSize];
    VConfig::platform_prefix_field("alphb", field);
    write_config_response(out, field, {{"a", "wrong"}});
    responder.send(out, from);
    VConfig::platform_prefix_field("alpha", field);
    write_config_response(out, field, {{"a", "right"}});
    responder.send(out, from);
  });
  VIO::UDPSocket socket(16);
  ASSERT_TRUE(socket.bind(0));
  ConfigMap got;
  EXPECT_TRUE(state.exchange(socket, to, got, 5.0));
  answer.join();
  EXPECT_EQ(got, (ConfigMap{{"a", "right"}}));
}

TEST_F(ConfigServerTest, LoadRetriesUntilTheServerAnswers) {
  // Attempt 1 (0.1 s): localhost and broadcast unanswered; attempt 2 (0.2 s): localhost
  // unanswered, the broadcast answered.
  ConfigServerSettings s = serving({{"a", "1"}});
  s.silent_requests = 3;
  RunningServer server(std::move(s));
  ASSERT_TRUE(server.open());
  Lines trace("trace_config_protocol");
  GlobalConfiguration state(options(client(server.port())));
  const VThread::Time start = VThread::now();
  std::string value;
  EXPECT_TRUE(state.lookup("a", value));
  EXPECT_EQ(value, "1");
  EXPECT_GE(VThread::to_seconds(VThread::now() - start), 0.35);
  // Three unanswered, the fourth answered; an answer held up past its attempt's short
  // wait on a loaded machine costs one more request.
  EXPECT_GE(server.requests(), 4);
  EXPECT_EQ(trace.lines().back(),
            "global source: configuration packet via broadcast configuration request");
}

TEST_F(ConfigServerTest, LostAndDuplicatedDatagramsAreRetriedOrIgnored) {
  FaultSettings faults;
  faults.drop_percent = 50;
  faults.duplicate_percent = 50;
  // Seeds whose first exchanges lose the request or the answer (1, 6) and one that
  // gets through at once (3).
  for (uint64_t seed : {1, 3, 6}) {
    SCOPED_TRACE(seed);
    faults.seed = seed;
    RunningServer server(serving({{"a", "1"}, {"b", "2"}}), 0, faults);
    ASSERT_TRUE(server.open());
    GlobalConfiguration state(options(client(server.port(), false)));
    std::string value;
    EXPECT_TRUE(state.lookup("b", value));
    EXPECT_EQ(value, "2");
    EXPECT_EQ(state.values().size(), 2u);
  }
}

TEST_F(ConfigServerTest, ALargestResponseArrivesWhole) {
  // Header 20, "[" 1, count 4, name 4 + 1, value 4 + n, "]" 1 = 65,459 bytes.
  const std::string big(65459 - 35, 'x');
  RunningServer server(serving({{"v", big}}));
  ASSERT_TRUE(server.open());
  GlobalConfiguration state(options(client(server.port(), false)));
  ConfigMap values;
  ASSERT_TRUE(state.fetch_attempt(values, 2.0));
  EXPECT_EQ(values["v"], big);
}

// The global source in the configuration store, beside files and the registry of the
// test's own.
GlobalConfiguration* current = nullptr;
bool current_lookup(std::string_view name, std::string& value) {
  return current->lookup(name, value);
}

TEST_F(ConfigServerTest, GlobalValuesBeatRegistryAndMachineFileButNotTheOverrideFile) {
  port::TempDir dir("config_server_test_");
  auto write = [&](const std::string& name, const std::string& text) {
    return write_file(dir, name, text);
  };
  std::filesystem::create_directories(dir.path() + "/hklm/Software/Vornhalt 2.1/Platform");
  setenv("VREGISTRY_MACHINE", (dir.path() + "/hklm").c_str(), 1);
  write("hklm/Software/Vornhalt 2.1/Platform/Config", "finder_timeout: 5\nfinder_min_ttl: 6\n");
  const std::string machine =
      write("machine.conf", "finder_timeout: 4\nfinder_max_ttl: 9\nlock_debug: 1\n");
  const std::string override_file = write("override.conf", "finder_port: 2\n");
  VConfig::ConfigStore store(machine, override_file);

  RunningServer server(
      serving({{"finder_port", "1"}, {"finder_timeout", "7"}, {"lock_debug", "3"}}));
  ASSERT_TRUE(server.open());
  GlobalConfiguration::Options o = options(client(server.port()));
  o.store = &store;
  GlobalConfiguration state(o);
  current = &state;
  VConfig::set_global_lookup(&current_lookup);

  Lines trace("trace_config_protocol");
  int32_t port = 0;
  EXPECT_TRUE(VConfig::config_int(store, "finder_port", port, false));  // the first lookup fetches
  EXPECT_EQ(port, 2);
  double timeout = 0;
  EXPECT_TRUE(VConfig::config_double(store, "finder_timeout", timeout, false));
  EXPECT_EQ(timeout, 7.0);
  // A switch read locally keeps its local value, whatever the server says.
  constinit static VConfig::IntParameter local_switch{"lock_debug", 0};
  local_switch.resolve_in(store, true);
  EXPECT_EQ(local_switch.get_local(), 1);
  constinit static VConfig::IntParameter global_switch{"lock_debug", 0};
  global_switch.resolve_in(store, false);
  EXPECT_EQ(global_switch.get(), 3);

  // trace_config_protocol: the fetch, then every parameter with its source.
  EXPECT_THAT(
      trace.lines(),
      ElementsAre("DNS lookup of vornhalt-config has been disabled via 'disable_dns' parameter",
                  "global source: configuration packet from localhost",
                  "machine source: " + machine,
                  "registry source: " + port::registry_key_file(port::RegistryHive::local_machine,
                                                                VConfig::kRegistryConfigKey),
                  "override source: " + override_file,
                  "configuration parameters:", "   finder_max_ttl -> 9 (machine)",
                  "   finder_min_ttl -> 6 (registry)", "   finder_port -> 2 (override)",
                  "   finder_timeout -> 7 (global)", "   lock_debug -> 3 (global)", "completed"));

  VConfig::set_global_lookup(nullptr);
  current = nullptr;
  unsetenv("VREGISTRY_MACHINE");
}

// In a child: the process's own global source, installed as a program installs it,
// fetching from a server on the real port. The prefix is the child's own, so that any
// other server on that port ignores it and is ignored.
int fetch_as_a_program(const std::string& machine_file) {
  setenv("VREGISTRY_MACHINE", "/nonexistent", 1);
  setenv("VCONFIG", machine_file.c_str(), 1);
  const std::string prefix = "e2e" + std::to_string(std::random_device()() % 1000000000);
  setenv("VPREFIX", prefix.c_str(), 1);
  VIO::network_startup();
  Lines trace("trace_config_protocol");
  RunningServer server(serving({{"finder_timeout", "2.5"}, {"platform_monitor", "srm"}}, prefix),
                       VIO::kConfigServerPort);
  if (!server.open()) return 2;
  if (!VIO::install_global_configuration()) return 3;
  if (VUtil::channels::srm().enabled()) return 4;
  if (VConfig::params::finder_timeout.get() != 2.5) return 5;  // the first lookup fetches
  if (!VUtil::channels::srm().enabled()) return 6;             // platform_monitor applied again
  if (VThread::rwlock_error_reporter() != &VIO::report_rwlock_misuse) return 7;
  const std::vector<std::string> lines = trace.lines();
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  if (!has("DNS lookup of vornhalt-config has been disabled via 'disable_dns' parameter")) return 8;
  if (!has("global source: configuration packet from localhost")) return 9;
  if (!has("   finder_timeout -> 2.5 (global)")) return 10;
  if (!has("   trace_config_protocol -> 1 (machine)")) return 11;
  if (lines.back() != "completed") return 12;
  return 0;
}

// Runs program(machine file path) in a child whose machine file holds `machine_text`; the
// child must exit with 0.
template <typename Program>
void expect_child_succeeds(const char* machine_text, Program program) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  port::TempDir dir("config_server_program_");
  const std::string path = write_file(dir, "machine.conf", machine_text);
  EXPECT_EXIT(std::_Exit(program(path)), ::testing::ExitedWithCode(0), "");
}

TEST(GlobalSourceOfAProgram, FetchesOnTheFirstLookupAndAppliesTheMap) {
  expect_child_succeeds("disable_dns: 1\ntrace_config_protocol: 1\n", fetch_as_a_program);
}

// In a child: a search that takes several attempts, with the process's own network
// monitor output on (its group port from the machine file) and a thread writing a line
// every few milliseconds from the moment the first request reached the server until the
// map is loaded. None of those lines, nor the search's own trace lines, may reach the
// group; the parameter dump written after loading and a line written after it do.
int search_with_the_monitor_output_on(const std::string& machine_file, uint16_t monitor_port) {
  setenv("VREGISTRY_MACHINE", "/nonexistent", 1);
  setenv("VCONFIG", machine_file.c_str(), 1);
  VIO::UDPSocket listener(16);
  if (!listener.join(VIO::InetAddress(VIO::ipv4(239, 255, 255, 254), VIO::net_port(monitor_port))))
    return 2;
  VIO::network_startup();  // the process's monitor output, registered from here on
  VUtil::Monitor ticks("config_search_ticks");
  VUtil::MonitorRegistry::instance().enable("config_search_ticks");

  // Attempt 1: localhost and broadcast unanswered; attempt 2: localhost unanswered, the
  // broadcast answered.
  ConfigServerSettings s = serving({{"a", "1"}});
  s.silent_requests = 3;
  RunningServer server(std::move(s));
  if (!server.open()) return 3;
  GlobalConfiguration::Options o;
  o.settings = client(server.port());  // output and store: the process's
  GlobalConfiguration state(o);
  current = &state;
  VConfig::set_global_lookup(&current_lookup);

  // A search that never ends (the lines written meanwhile deadlocking against it, say)
  // ends the child.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::fprintf(stderr, "the search did not end\n");
    std::_Exit(20);
  }).detach();

  std::atomic<bool> loaded{false};
  std::vector<std::string> during;  // ticks written while the map was surely not loaded
  std::thread writer([&] {
    const VThread::Time give_up = VThread::now() + VThread::from_seconds(20);
    for (int n = 0; !loaded.load() && VThread::now() < give_up; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (server.requests() == 0) continue;  // not searching yet
      const std::string line = "tick " + std::to_string(n);
      ticks << line << '\n';
      // The map is marked loaded before the output is let go again.
      if (!state.loaded()) during.push_back("config_search_ticks: " + line + "\n");
    }
  });
  std::string value;
  const bool found = state.lookup("a", value);  // the first lookup searches
  loaded = true;
  writer.join();
  if (!found || value != "1") return 4;
  if (server.requests() < 4) return 5;  // more when an answer came late (see above)
  if (during.empty()) return 6;
  ticks << "after the load\n";

  // Everything the output sent, up to the line written last.
  std::vector<std::string> arrived;
  const VThread::Time deadline = VThread::now() + VThread::from_seconds(10);
  while (arrived.empty() || arrived.back() != "config_search_ticks: after the load\n") {
    VType::DynamicMemoryBuffer got(16);
    VIO::InetAddress from;
    if (!listener.receive(got, from, deadline)) break;
    if (got.length() >= 4) arrived.emplace_back(got.bytes().begin() + 4, got.bytes().end());
  }
  VConfig::set_global_lookup(nullptr);
  current = nullptr;
  auto has = [&](const std::string& text) {
    return std::find(arrived.begin(), arrived.end(), text) != arrived.end();
  };
  auto fail = [&](int code, const std::string& why) {
    std::fprintf(stderr, "%s; %zu datagram(s) arrived:\n", why.c_str(), arrived.size());
    for (const std::string& a : arrived) std::fprintf(stderr, "  %s", a.c_str());
    return code;
  };
  if (!has("config_search_ticks: after the load\n")) return fail(7, "the last line is missing");
  for (const std::string& tick : during) {
    if (has(tick)) return fail(8, "written during the search: " + tick);
  }
  for (const std::string& a : arrived) {
    if (a.find("global source:") != a.npos || a.find("DNS lookup of") != a.npos)
      return fail(9, "a trace line of the search");
  }
  if (!has("trace_config_protocol: configuration parameters:\n"))
    return fail(10, "the dump after the load is missing");
  return 0;
}

TEST(GlobalSourceOfAProgram, TheMonitorOutputStaysSilentWhileTheSearchGoesOn) {
  expect_child_succeeds(
      "monitor_mcast_port: 41891\ntrace_config_protocol: 1\n",
      [](const std::string& path) { return search_with_the_monitor_output_on(path, 41891); });
}

TEST(ConfigServerFormat, ResponseBytesAndRequestsOfThisPlatform) {
  uint8_t field[VConfig::kPrefixFieldSize];
  VConfig::platform_prefix_field("alpha", field);
  VType::InternalMemoryBuffer out(128);
  ASSERT_TRUE(write_config_response(out, field, {{"a", "1"}}));
  const std::vector<uint8_t> bytes(out.bytes().begin(), out.bytes().end());
  const std::vector<uint8_t> expected = {
      0x22, 0x51, 0x31, 0x92, 'a', 'l', 'p', 'h', 'a', 0, 0, 0,   0, 0, 0, 0, 0,   0,
      0,    0,    0x5B, 0,    0,   0,   1,   0,   0,   0, 1, 'a', 0, 0, 0, 1, '1', 0x5D};
  EXPECT_EQ(bytes, expected);

  std::vector<uint8_t> request(bytes.begin(), bytes.begin() + 20);
  EXPECT_TRUE(is_config_request(request, field));
  request[19] = 1;  // the 16th prefix byte
  EXPECT_FALSE(is_config_request(request, field));
  request[19] = 0;
  request[0] = 0x23;
  EXPECT_FALSE(is_config_request(request, field));
  EXPECT_FALSE(is_config_request(std::span(request).first(19), field));
}

TEST(ConfigServerProgram, ThePeerServesItsMapFile) {
  port::TempDir dir("config_server_program_");
  const std::string map =
      write_file(dir, "map.conf",
                 "# sample\nplatform_monitor: udp\nfinder_port : 49979\nfinder_port: 49978\n");
  const std::string command =
      "exec \"$0\" config_server --config_server_port=41892"
      " --platform_prefix=alpha --config_server_map=" +
      map + " 1>&2";
  auto peer = port::Subprocess::start(
      {"/bin/sh", "-c", command, VT_BINARY_DIR "/peer/platform_peer"}, {{"VPREFIX", std::nullopt}});
  ASSERT_NE(peer, nullptr);
  peer->read_stderr_until(
      [](std::string_view s) { return s.find("platform_peer: ready") != s.npos; }, 30.0);
  ASSERT_THAT(peer->stderr_text(),
              HasSubstr("config_server: serving 2 parameter(s) on port 41892"));

  GlobalConfiguration::Options o;
  o.settings = client(41892, false);
  GlobalConfiguration state(o);
  ConfigMap values;
  ASSERT_TRUE(state.fetch_attempt(values, 5.0));
  EXPECT_EQ(values, (ConfigMap{{"finder_port", "49978"}, {"platform_monitor", "udp"}}));
  peer->read_stderr_until(
      [](std::string_view s) { return s.find("config_server: answered") != s.npos; }, 10.0);
  EXPECT_THAT(peer->stderr_text(), HasSubstr("config_server: answered 127.0.0.1:"));
  peer->kill();
}

}  // namespace
}  // namespace VPeer
