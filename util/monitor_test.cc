#include "vornhalt/util/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vornhalt/port/env.h"
#include "vornhalt/testing/subprocess.h"
#include "vornhalt/util/monitor_output.h"
#include "vornhalt/util/monitor_registry.h"
#include "vornhalt/util/platform_monitor.h"

namespace VUtil {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Line = std::pair<std::string, std::string>;

// Records every line it receives; claims the channels it is told to.
class CaptureOutput : public MonitorOutput {
 public:
  ~CaptureOutput() override { detach(); }
  explicit CaptureOutput(MonitorRegistry& registry, std::vector<std::string> claimed = {})
      : MonitorOutput(registry), claimed_(std::move(claimed)) {}

  void write_line(std::string_view channel, std::string_view line) override {
    lines.emplace_back(channel, line);
    if (on_line) on_line();
  }
  bool claims_channel(std::string_view channel) override {
    for (const auto& c : claimed_) {
      if (c == channel) return true;
    }
    return false;
  }

  std::vector<Line> lines;
  std::function<void()> on_line;

 private:
  std::vector<std::string> claimed_;
};

class MonitorTest : public ::testing::Test {
 protected:
  MonitorRegistry registry;
  CaptureOutput out{registry};
};

TEST_F(MonitorTest, NewlinesSplitLinesAcrossInsertions) {
  Monitor m("chan", registry);
  m << "a\nb";
  EXPECT_THAT(out.lines, ElementsAre(Line{"chan", "a"}));
  m << "c";  // no newline: stays buffered
  EXPECT_EQ(out.lines.size(), 1u);
  m << 42 << ' ' << 1.5 << "\n\nx\ny" << '\n';
  EXPECT_THAT(out.lines, ElementsAre(Line{"chan", "a"}, Line{"chan", "bc42 1.5"}, Line{"chan", ""},
                                     Line{"chan", "x"}, Line{"chan", "y"}));
}

TEST_F(MonitorTest, StreamManipulatorsAndZeroBytes) {
  Monitor m("chan", registry);
  m << std::hex << 255 << std::endl;
  m << std::string("a\0b", 3) << '\n';
  EXPECT_THAT(out.lines, ElementsAre(Line{"chan", "ff"}, Line{"chan", std::string("a\0b", 3)}));
}

struct Refuses {};
std::ostream& operator<<(std::ostream& os, Refuses) {
  os.setstate(std::ios_base::failbit);
  return os;
}

TEST_F(MonitorTest, AFailedInsertionLosesOnlyItsOwnPiece) {
  Monitor m("chan", registry);
  const char* no_text = nullptr;
  m << "a" << Refuses{} << "b\n";
  m << "c" << no_text << "d\n";
  EXPECT_THAT(out.lines, ElementsAre(Line{"chan", "ab"}, Line{"chan", "cd"}));
}

TEST_F(MonitorTest, EnableSwitchesOnExistingAndLaterChannelsOfThatNameOnly) {
  Monitor a1("a", registry);
  Monitor b("b", registry);
  EXPECT_FALSE(a1.enabled());
  registry.enable("a");
  Monitor a2("a", registry);
  EXPECT_TRUE(a1.enabled());
  EXPECT_TRUE(a2.enabled());
  EXPECT_FALSE(b.enabled());
  EXPECT_FALSE(Monitor("c", registry).enabled());
}

TEST_F(MonitorTest, EnableAllCoversExistingAndLaterChannels) {
  Monitor before("before", registry);
  registry.enable_all();
  Monitor after("after", registry);
  EXPECT_TRUE(before.enabled());
  EXPECT_TRUE(after.enabled());
  EXPECT_TRUE(registry.enable_all_default());
}

TEST_F(MonitorTest, SettingNamesChannelsSeparatedByColons) {
  Monitor srm("srm", registry);
  Monitor udp("udp", registry);
  registry.apply_setting("srm:client");
  Monitor client("client", registry);
  EXPECT_TRUE(srm.enabled());
  EXPECT_TRUE(client.enabled());
  EXPECT_FALSE(udp.enabled());
  EXPECT_FALSE(registry.enable_all_default());
  // "all" only as the whole value.
  registry.apply_setting("all:udp");
  EXPECT_TRUE(udp.enabled());
  EXPECT_FALSE(registry.enable_all_default());
  EXPECT_TRUE(registry.name_enabled("all"));
}

TEST(MonitorStartSetting, ParameterWinsOverEnvironment) {
  EXPECT_EQ(monitor_start_setting("", nullptr), "");
  EXPECT_EQ(monitor_start_setting("", "all"), "all");
  EXPECT_EQ(monitor_start_setting("srm:client", "all"), "srm:client");
  EXPECT_EQ(monitor_start_setting("srm", ""), "srm");
}

TEST_F(MonitorTest, ClaimingOutputTakesItsChannelExclusively) {
  CaptureOutput claimer(registry, {"x"});
  Monitor x("x", registry);
  Monitor y("y", registry);
  x << "to claimer\n";
  y << "to all\n";
  EXPECT_THAT(claimer.lines, ElementsAre(Line{"x", "to claimer"}, Line{"y", "to all"}));
  EXPECT_THAT(out.lines, ElementsAre(Line{"y", "to all"}));
}

TEST_F(MonitorTest, LinesWrittenByAnOutputAreDropped) {
  Monitor m("m", registry);
  Monitor other("other", registry);
  out.on_line = [&] {
    other << "from output\n";
    m << "again\n";  // the same channel, re-entered on this thread
  };
  m << "first\n";
  out.on_line = nullptr;
  m << "second\n";
  EXPECT_THAT(out.lines, ElementsAre(Line{"m", "first"}, Line{"m", "second"}));
}

TEST_F(MonitorTest, AnOutputWritingItsOwnChannelLosesNoLineOfTheOuterText) {
  // One insertion holding several lines, and an output that writes a line of its own
  // (dropped) and an unfinished piece to the same channel while it handles the first.
  Monitor m("m", registry);
  bool wrote = false;
  out.on_line = [&] {
    if (wrote) return;
    wrote = true;
    m << "again\n"
      << "+";
  };
  m << "first\nsecond\nthird\nrest";
  out.on_line = nullptr;
  m << '\n';
  EXPECT_THAT(out.lines, ElementsAre(Line{"m", "first"}, Line{"m", "second"}, Line{"m", "third"},
                                     Line{"m", "rest+"}));
}

// An output that writes to another channel while it handles a line (as a network output
// whose socket logs does) must not take that channel's lock under the registry's: a
// thread writing that channel holds it while it waits for the registry.
TEST_F(MonitorTest, AnOutputWritingAnotherChannelCannotDeadlockItsWriters) {
  Monitor a("a", registry);
  Monitor b("b", registry);
  out.on_line = [&] {
    if (out.lines.back().first == "a") b << "from the output\n";
  };
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([&, done] {
    std::thread writer_b([&] {
      for (int i = 0; i < 2000; ++i) b << "b line\n";
    });
    for (int i = 0; i < 2000; ++i) a << "a line\n";
    writer_b.join();
    done->set_value();
  }).detach();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "deadlock between a channel's lock and the registry's";
  out.on_line = nullptr;
  for (const Line& l : out.lines) EXPECT_NE(l.second, "from the output");
}

TEST_F(MonitorTest, ALineWriterWritesOnlyOnAChannelThatIsOnAndOutsideAnOutput) {
  Monitor on("on", registry);
  Monitor off("off", registry);
  Monitor other("other", registry);
  registry.enable("on");
  registry.enable("other");
  int formatted = 0;
  auto costly = [&] { return ++formatted; };
  if (MonitorLine line{off}) line << costly();
  MonitorLine(off) << "nothing";
  EXPECT_EQ(formatted, 0);
  bool inner_written = true;
  out.on_line = [&] {
    MonitorLine inner(other);  // from inside an output: dropped, its lock not taken
    inner_written = static_cast<bool>(inner);
    inner << "from the output";
  };
  MonitorLine(on) << "a " << 1 << std::hex << ' ' << 255 << "\nsecond";
  out.on_line = nullptr;
  if (MonitorLine line{on}) line << costly();
  EXPECT_FALSE(inner_written);
  EXPECT_EQ(formatted, 1);
  EXPECT_THAT(out.lines, ElementsAre(Line{"on", "a 1 ff"}, Line{"on", "second"}, Line{"on", "1"}));
}

TEST_F(MonitorTest, DestroyedChannelsAndOutputsLeaveTheRegistry) {
  {
    Monitor gone("gone", registry);
    auto extra = std::make_unique<CaptureOutput>(registry);
    extra.reset();
    gone << "line\n";
  }
  registry.enable("gone");  // must not touch the destroyed instance
  registry.enable_all();
  EXPECT_THAT(out.lines, ElementsAre(Line{"gone", "line"}));
}

TEST_F(MonitorTest, FatalLineGoesOutBeforeTheHandlerRuns) {
  static int calls;
  calls = 0;
  set_fatal_handler([] { return ++calls; });
  Monitor m("fatal", registry);
  m << "bad state " << 7 << end_fatal;
  set_fatal_handler(nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(out.lines, ElementsAre(Line{"fatal", "bad state 7"}));
}

// Each death test runs in a freshly started copy of the test program, so that the
// channels and the standard-error output are created in the child as in a real run,
// and no other thread is running when the child starts.
TEST(MonitorDeathTest, FatalLineEndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(channels::fatal() << "cannot go on: " << 3 << end_fatal, ::testing::ExitedWithCode(1),
              "fatal: cannot go on: 3\n");
}

TEST(MonitorDeathTest, StandardErrorGetsNameColonBlankAndTheLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        channels::warning() << "disk " << 90 << "% full\n" << '\n';
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^warning: disk 90% full\nwarning: \n$");
}

// Threads 0 and 1 share one channel and keep their lines whole with its lock; the
// others write channels of their own, so their lines meet only in the registry. No
// line is dropped (only an output re-entering on its own thread loses lines) and each
// thread's lines arrive whole and in order.
// A thread that uses a channel while another applies the start-up setting finds the
// channel already switched as the setting says.
std::atomic<bool> reader_started{false};
std::string slow_reader(bool) {
  reader_started = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return "srm";
}
int channel_used_during_start_up() {
  set_platform_monitor_reader(&slow_reader);
  std::thread starter([] { (void)channels::warning(); });
  while (!reader_started) std::this_thread::yield();
  const bool on = channels::srm().enabled();
  starter.join();
  return on ? 0 : 1;
}

TEST(MonitorDeathTest, ChannelUsedWhileTheStartUpSettingIsAppliedFollowsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(channel_used_during_start_up()), ::testing::ExitedWithCode(0), "");
}

TEST_F(MonitorTest, ConcurrentWritersLoseNoLines) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  Monitor shared("shared", registry);
  Monitor own2("own2", registry);
  Monitor own3("own3", registry);
  Monitor* channel_of[kThreads] = {&shared, &shared, &own2, &own3};
  registry.enable_all();
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([m = channel_of[t], t] {
      for (int i = 0; i < kLines; ++i) MonitorLine(*m) << "thread " << t << " line " << i;
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(out.lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& [channel, line] : out.lines) {
    ASSERT_GT(line.size(), 7u) << line;
    int t = line[7] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(channel, channel_of[t]->name());
    EXPECT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(next[t]++));
  }
}

TEST(MonitorChannels, AccessorsReturnOneChannelEvenWhenRacing) {
  std::vector<Monitor*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &channels::lock_debug(); });
  }
  for (auto& t : threads) t.join();
  for (Monitor* m : seen) EXPECT_EQ(m, seen[0]);
  EXPECT_EQ(seen[0]->name(), "lock_debug");
  EXPECT_TRUE(channels::warning().enabled());
  EXPECT_TRUE(channels::fatal().enabled());
  EXPECT_EQ(channels::trace_config_protocol().name(), "trace_config_protocol");
}

// Start-up configuration of the process's monitor, each case in a fresh process
// (threadsafe death tests re-run the test from the start in the child).
struct StartCase {
  const char* name;
  const char* platform_monitor;       // the parameter from the local sources
  const char* global_monitor;         // the parameter once the global source answered
  const char* vmonitor;               // nullptr: unset
  std::vector<std::string> on;        // enabled after start-up
  std::vector<std::string> off;       // still disabled after start-up
  std::vector<std::string> on_later;  // enabled after apply_platform_monitor
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

std::string local_value;
std::string global_value;

std::string read_test_parameter(bool local_only) {
  // Reading the parameter may itself write monitor lines, re-entering the start-up.
  if (channels::trace_config_protocol().enabled()) channels::trace_config_protocol() << "read\n";
  return local_only ? local_value : global_value;
}

bool all_have(const std::vector<std::string>& names, bool want) {
  auto& registry = MonitorRegistry::instance();
  for (const auto& n : names) {
    if (registry.name_enabled(n) != want) return false;
  }
  return true;
}

Monitor& by_name(const std::string& name) {
  if (name == "srm") return channels::srm();
  if (name == "client") return channels::client();
  if (name == "udp") return channels::udp();
  if (name == "tes_client") return channels::tes_client();
  if (name == "advert") return channels::advert();
  if (name == "warning") return channels::warning();
  return channels::fatal();
}

class MonitorStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(MonitorStartTest, AppliesParameterOrEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const StartCase& c = GetParam();
  auto child = [&c] {
    local_value = c.platform_monitor;
    global_value = c.global_monitor;
    set_platform_monitor_reader(read_test_parameter);
    port::set_environment("VMONITOR",
                          c.vmonitor ? std::optional<std::string>(c.vmonitor) : std::nullopt);
    bool ok = true;
    auto expect = [&ok](bool holds, const std::string& what) {
      if (!holds) std::fprintf(stderr, "not so: %s\n", what.c_str());
      ok = ok && holds;
    };
    // The first channel, created before anything is looked at.
    bool first_on = channels::srm().enabled();
    expect(first_on == MonitorRegistry::instance().name_enabled("srm"), "first channel configured");
    for (const auto& n : c.on) expect(by_name(n).enabled(), n + " on");
    for (const auto& n : c.off) expect(!by_name(n).enabled(), n + " off");
    expect(all_have(c.on, true) && all_have(c.off, false), "enable table");
    apply_platform_monitor();
    for (const auto& n : c.on_later) expect(by_name(n).enabled(), n + " on later");
    // The later value adds its own names only; VMONITOR is not read again.
    for (const auto& n : c.off) {
      if (std::find(c.on_later.begin(), c.on_later.end(), n) == c.on_later.end())
        expect(!by_name(n).enabled(), n + " still off");
    }
    std::exit(ok ? 0 : 3);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorStartTest,
    ::testing::Values(
        StartCase{"nothing_set", "", "", nullptr, {"warning", "fatal"}, {"srm", "udp"}, {}},
        StartCase{"parameter_names",
                  "srm:client",
                  "",
                  nullptr,
                  {"srm", "client", "warning", "fatal"},
                  {"udp"},
                  {}},
        StartCase{"vmonitor_all", "", "", "all", {"srm", "udp", "tes_client", "advert"}, {}, {}},
        StartCase{"vmonitor_names", "", "", "udp:advert", {"udp", "advert"}, {"srm", "client"}, {}},
        // A parameter that is set makes VMONITOR irrelevant.
        StartCase{"parameter_beats_vmonitor", "client", "", "all", {"client"}, {"srm", "udp"}, {}},
        // The global value joins later; VMONITOR is not read again then.
        StartCase{"global_names_later",
                  "",
                  "tes_client",
                  nullptr,
                  {"warning"},
                  {"tes_client", "srm"},
                  {"tes_client"}},
        StartCase{"global_all_later", "", "all", nullptr, {}, {"udp"}, {"udp", "srm", "advert"}}),
    [](const ::testing::TestParamInfo<StartCase>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace VUtil
