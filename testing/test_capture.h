// For the tests of this folder: what the health channel and the "warning" channel were
// given while a capture is alive.
//
// Thread safety: none; one test thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornhalt/io/health/health_channel.h"
#include "vornhalt/util/monitor.h"
#include "vornhalt/util/monitor_output.h"

namespace VIO::testing {

inline std::vector<std::vector<uint8_t>>& captured_health() {
  static std::vector<std::vector<uint8_t>> events;
  return events;
}

// Takes the lines of one channel of the process registry (the "warning" channel by
// default) and every health event.
class Capture : public VUtil::MonitorOutput {
 public:
  explicit Capture(std::string channel = "warning") : channel_(std::move(channel)) {
    captured_health().clear();
    TEST_set_health_send_hook(
        [](std::span<const uint8_t> d) { captured_health().emplace_back(d.begin(), d.end()); });
  }
  ~Capture() override {
    detach();
    TEST_set_health_send_hook(nullptr);
  }

  void write_line(std::string_view channel, std::string_view line) override {
    if (channel == channel_) lines.emplace_back(line);
  }
  bool claims_channel(std::string_view channel) override { return channel == channel_; }

  const std::vector<std::vector<uint8_t>>& health() const { return captured_health(); }

  std::vector<std::string> lines;

 private:
  std::string channel_;
};

// The bytes given in hexadecimal, blanks ignored.
inline std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  int half = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) continue;
    if (half < 0) {
      half = v;
    } else {
      out.push_back(static_cast<uint8_t>(half * 16 + v));
      half = -1;
    }
  }
  return out;
}

}  // namespace VIO::testing
