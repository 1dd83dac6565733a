/*
 * Compares the report's warning line and datagram with expected values built piece by piece, then
 * checks that scheduler_warnings 0 silences both. The second check runs in a child process,
 * because the parameter has to be set before the process first reads its configuration.
 */
#include "vornhalt/io/health/scheduling_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/testing/temp_dir.h"
#include "vornhalt/testing/test_capture.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/byte_order.h"

namespace VIO {
namespace {

using ::testing::ElementsAre;
using testing::hex;
using Bytes = std::vector<uint8_t>;

void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
// Rebuilds the wire form of a string, a big-endian length and then the bytes, without using the
// event's own writer, so an error there cannot cancel out.
void append_string(Bytes& b, const std::string& s) {
  uint8_t n[4];
  VType::store_big_endian<uint32_t>(n, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), n, n + 4);
  b.insert(b.end(), s.begin(), s.end());
}

TEST(SchedulingReport, WarnsAndSendsItsFieldsInOrder) {
  testing::Capture capture;
  // The product, 1.75e18, fits a signed 64-bit integer; the factor's type keeps the multiplication
  // in that width.
  const VThread::Time at = 1750000000 * VThread::Time{1000000000};
  scheduling_report(300, 12, 210, 950, &at);
  EXPECT_THAT(
      capture.lines,
      ElementsAre("slow thread scheduling in last 300s; 12 events; mean 210ms; max 950ms at " +
                  VThread::format_local(at)));
  // text "host", count "thread_scheduling_events", double "thread_scheduling_mean",
  // time, double "thread_scheduling_max".
  Bytes expected = hex("615A0002 01");
  append_string(expected, "host");
  append_string(expected, host_address_text(""));
  append(expected, hex("04"));
  append_string(expected, "thread_scheduling_events");
  // 0000000C is the count 12, and 02 is already the kind byte of the double that follows.
  append(expected, hex("0000000C 02"));
  append_string(expected, "thread_scheduling_mean");
  append(expected, hex("0000000000406A40"));     // 210.0
  append(expected, hex("00 18493FBA64EF0000"));  // 1750000000 s in nanoseconds
  append(expected, hex("02"));
  append_string(expected, "thread_scheduling_max");
  append(expected, hex("0000000000B08D40"));  // 950.0
  EXPECT_THAT(capture.health(), ElementsAre(expected));
}

// Uses the same figures that produce a line and an event in the test above, so silence here can
// only come from the parameter. Returns 2 if either output appears.
int report_with_warnings_off(const std::string& machine_file) {
  setenv("VREGISTRY_MACHINE", "/nonexistent", 1);
  setenv("VCONFIG", machine_file.c_str(), 1);
  testing::Capture capture;
  const VThread::Time at = 0;
  scheduling_report(300, 12, 210, 950, &at);
  return capture.lines.empty() && capture.health().empty() ? 0 : 2;
}

TEST(SchedulingReport, SwitchedOffBySchedulerWarnings) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  port::TempDir dir("scheduling_report_test_");
  const std::string path = dir.path() + "/machine.conf";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("scheduler_warnings: 0\n", f);
  // Closing flushes the text to disk, which must happen before the helper's process reads the
  // file.
  std::fclose(f);
  EXPECT_EXIT(std::_Exit(report_with_warnings_off(path)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace VIO
