#include "vornhalt/config/monitor_setting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vornhalt/config/global_source.h"
#include "vornhalt/config/startup.h"
#include "vornhalt/testing/temp_dir.h"
#include "vornhalt/util/monitor.h"
#include "vornhalt/util/platform_monitor.h"

namespace VConfig {
namespace {

std::atomic<int> global_calls{0};

bool global_with_advert(std::string_view name, std::string& value) {
  ++global_calls;
  if (name != "platform_monitor") return false;
  value = "advert";
  return true;
}

// Runs in a child process, where the monitor starts from scratch: the start-up setting
// comes from the local sources alone (VMONITOR is ignored, the parameter being set) and
// the applied one from the global source.
// The child's sources: no registry, the given machine file, VMONITOR and a global source.
void use_sources(const std::string& machine_file, const char* vmonitor) {
  setenv("VREGISTRY_MACHINE", "/nonexistent", 1);
  setenv("VCONFIG", machine_file.c_str(), 1);
  setenv("VMONITOR", vmonitor, 1);
  set_global_lookup(&global_with_advert);
  startup();
}

int start_monitor_and_apply(const std::string& machine_file) {
  use_sources(machine_file, "all");
  using namespace VUtil::channels;
  if (!srm().enabled() || !client().enabled() || server().enabled() || advert().enabled()) return 2;
  if (!warning().enabled() || !fatal().enabled()) return 3;
  if (global_calls != 0) return 4;
  VUtil::apply_platform_monitor();
  if (!advert().enabled() || server().enabled()) return 5;
  if (global_calls != 1) return 6;
  return 0;
}

// With the parameter empty in every local source, VMONITOR decides at start-up.
int start_monitor_from_environment(const std::string& machine_file) {
  use_sources(machine_file, "srm");
  using namespace VUtil::channels;
  if (!srm().enabled() || client().enabled()) return 2;
  if (global_calls != 0) return 4;
  return 0;
}

class MonitorSettingTest : public ::testing::Test {
 protected:
  std::string write_machine_file(const char* text) {
    std::string path = dir_.path() + "/monitor_setting_test.conf";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      std::fputs(text, f);
      std::fclose(f);
    }
    return path;
  }
  port::TempDir dir_{"monitor_setting_test_"};
};

TEST_F(MonitorSettingTest, StartUpReadsLocalSourcesAndApplyAllowsGlobal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string machine = write_machine_file("platform_monitor: srm:client\n");
  EXPECT_EXIT(std::_Exit(start_monitor_and_apply(machine)), ::testing::ExitedWithCode(0), "");
}

TEST_F(MonitorSettingTest, EmptyParameterLeavesStartUpToTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string machine = write_machine_file("platform_monitor:\n");
  EXPECT_EXIT(std::_Exit(start_monitor_from_environment(machine)), ::testing::ExitedWithCode(0),
              "");
}

}  // namespace
}  // namespace VConfig
