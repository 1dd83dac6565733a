/*
 * Drives LatencyTimer on a fake clock, so latencies and window lengths are exact and no test
 * waits. The fixture installs the clock before each test, and write() simulates one timed call by
 * advancing it while a timer is alive. Results are read from the captured warning lines and health
 * datagrams, and from the statistics themselves.
 */
#include "vornhalt/io/health/latency_timer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vornhalt/testing/fake_clock.h"
#include "vornhalt/testing/test_capture.h"
#include "vornhalt/thread/time.h"

namespace VIO {
namespace {

using ::testing::ElementsAre;
using testing::hex;
using ::testing::IsEmpty;

constexpr int64_t kMs = 1000000;
constexpr int64_t kS = 1000000000;

class LatencyTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { VThread::TEST_set_clock_source(&clock_); }
  // The clock is a member of the fixture, so it must be uninstalled here, before the fixture is
  // destroyed and the pointer dangles.
  void TearDown() override { VThread::TEST_set_clock_source(nullptr); }

  // One timed "WriteFile" call that takes `ms` on the test clock.
  void write(DiskLatencyStats& stats, int64_t ms) {
    // The constructor reads the clock before the advance and the destructor reads it at the
    // closing brace, so the latency is exactly `ms`.
    LatencyTimer timer(stats, file_, 7, "WriteFile");
    clock_.advance(ms * kMs);
  }

  VThread::FakeClock clock_;
  const std::string file_ = "journal.dat";
  testing::Capture capture_;
};

// Walks one file through three writes in a window, a call exactly on the window's limit, and the
// call that ends it.
TEST_F(LatencyTimerTest, ImmediateReportsNeedTenTimesTheLastAndTheWindowReportsItsHighest) {
  DiskLatencyStats stats(VThread::now(), 100);
  write(stats, 150);
  write(stats, 200);  // above the threshold, but not ten times 150
  write(stats, 2000);
  EXPECT_THAT(capture_.lines,
              ElementsAre("immediate disk write latency report for 'journal.dat': detected "
                          "latency of 150 milliseconds doing WriteFile (handle: 7).",
                          "immediate disk write latency report for 'journal.dat': detected "
                          "latency of 2000 milliseconds doing WriteFile (handle: 7)."));
  EXPECT_THAT(capture_.health(), IsEmpty());
  EXPECT_EQ(stats.last_immediate_ms, 2000);

  // The window began before the three writes (2.35 s of them); 300 s after its start
  // is not yet over, the next call after that ends it.
  clock_.advance(300 * kS - 2350 * kMs);
  write(stats, 1);
  EXPECT_EQ(capture_.lines.size(), 2u);
  // The next call starts at 300 s + 1 ms + 1 s = 301.001 s, which the report truncates to 301.
  clock_.advance(1 * kS);
  // Dropping the two immediate lines lets the next check match the periodic line alone.
  capture_.lines.clear();
  write(stats, 1);
  EXPECT_THAT(capture_.lines,
              ElementsAre("periodic disk write latency report for 'journal.dat': highest "
                          "latency was 2000 milliseconds doing WriteFile in the last 301 "
                          "seconds (handle: 7)."));
  // text "file", text "operation", double "disk_latency_milliseconds" 2000.0.
  EXPECT_THAT(capture_.health(),
              ElementsAre(hex("615A0002"
                              "01 00000004 66696C65 0000000B 6A6F75726E616C2E646174"
                              "01 00000009 6F7065726174696F6E 00000009 577269746546696C65"
                              "02 00000019 6469736B5F6C6174656E63795F6D696C6C697365636F6E6473"
                              "0000000000409F40")));
  // The new window holds only the call that opened it.
  EXPECT_EQ(stats.max_ms, 1);
  // The fake clock stands still during the report, so the new window starts where the last write
  // did, 1 ms ago.
  EXPECT_EQ(stats.window_start, VThread::now() - 1 * kMs);
}

// A maximum of exactly 60 ms is not reported, yet the expired window must still be replaced and
// its maximum forgotten.
TEST_F(LatencyTimerTest, QuietWindowRestartsWithoutReport) {
  DiskLatencyStats stats(VThread::now(), 100);
  write(stats, 60);  // not above 60
  clock_.advance(400 * kS);
  // Taken before the write, because the write itself moves the clock on by 5 ms.
  const VThread::Time second_window = VThread::now();
  write(stats, 5);
  EXPECT_THAT(capture_.lines, IsEmpty());
  EXPECT_THAT(capture_.health(), IsEmpty());
  EXPECT_EQ(stats.window_start, second_window);
  EXPECT_EQ(stats.max_ms, 5);
}

// 5000 ms is far above any usual threshold, so the absence of a line shows that a negative value
// disables the immediate report rather than acting as a very low limit.
TEST_F(LatencyTimerTest, NegativeThresholdKeepsOnlyPeriodicReports) {
  DiskLatencyStats stats(VThread::now(), -1);
  write(stats, 5000);
  EXPECT_THAT(capture_.lines, IsEmpty());
  // The next call starts 5 + 301 = 306 s after the window began, past its end.
  clock_.advance(301 * kS);
  write(stats, 1);
  ASSERT_EQ(capture_.lines.size(), 1u);
  EXPECT_THAT(capture_.lines[0], ::testing::HasSubstr("highest latency was 5000 milliseconds"));
  EXPECT_EQ(capture_.health().size(), 1u);
}

TEST_F(LatencyTimerTest, StatisticsStartEmptyWithTheDefaultThreshold) {
  DiskLatencyStats stats;
  EXPECT_EQ(stats.threshold_ms, 100);
  // Equality holds because the fake clock does not move between the constructor and this check.
  EXPECT_EQ(stats.window_start, VThread::now());
  EXPECT_EQ(stats.max_ms, 0);
  EXPECT_STREQ(stats.max_operation, "<invalid operation>");
}

}  // namespace
}  // namespace VIO
