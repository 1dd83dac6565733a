// The network monitor output: every monitor line, also as one UDP datagram.
//
// The process has one MulticastMonitorOutput, created by the network start-up
// (io/net/network_mode.h) and registered as a monitor output from then on. Each finished line
// of an enabled channel becomes one datagram:
//   uint32 n (big-endian), then n bytes: channel ": " line "\n"
// e.g. the line "started" on channel "udp" gives 00 00 00 0D "udp: started\n".
// It goes to monitor_mcast_addr:monitor_mcast_port (default 239.255.255.254:49979), or,
// when unicast_monitor_address is set, to that host at unicast_monitor_port, or, when
// local_unicast_monitor_address is set, to that host at unicast_monitor_port, which
// overrides both. A destination that does not resolve has address 0 and lines are
// then dropped. With monitor_no_network set nothing is ever sent, and while the output
// is suppressed (suppress(true), counted) lines are dropped, not kept for later.
//
// The socket and the datagram buffer belong to the sender, which is created with the
// first line actually sent; a line then costs no allocation. A line longer than the
// datagram buffer is cut to fit (its datagram still ends in a line feed).
//
// Thread safety: write_line and suppress may be called from any thread; lines and the
// suppression counter are serialised on the output's mutex, which comes after the
// monitor registry's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/port/thread_annotations.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/util/monitor_output.h"

namespace VUtil {
class MonitorRegistry;
}

namespace VIO {

// Where monitor lines go, as the parameters of the same names give it.
struct MonitorNetworkSettings {
  bool no_network = false;
  std::string mcast_addr = "239.255.255.254";
  int32_t mcast_port = 49979;
  std::string unicast_address;
  std::string local_unicast_address;
  int32_t unicast_port = 0;

  // monitor_no_network and local_unicast_monitor_address from the local sources, the
  // others from all sources.
  static MonitorNetworkSettings from_parameters();
};

// The destination the settings name (no_network aside); address 0 when the chosen host
// does not resolve.
InetAddress monitor_destination(const MonitorNetworkSettings& settings);

// The bytes of the datagram of one line, into the emptied `buffer` (which must hold at
// least 5 bytes). The text is cut to what the buffer can take.
void write_monitor_datagram(VType::MemoryBuffer& buffer, std::string_view channel,
                            std::string_view line);

inline constexpr uint32_t kMonitorDatagramCapacity = 65459;

class MonitorSender;

class MulticastMonitorOutput final : public VUtil::MonitorOutput {
 public:
  // The process-wide output, created and registered on first call (the network start-up
  // makes that call); its settings are read from the parameters when first needed.
  static MulticastMonitorOutput& instance();
  // The process-wide output if it exists, else nullptr.
  static MulticastMonitorOutput* existing();

  // An output of another registry with fixed settings (tests, benchmarks).
  // REQUIRES: registry outlives the output.
  MulticastMonitorOutput(VUtil::MonitorRegistry& registry, const MonitorNetworkSettings& settings);
  ~MulticastMonitorOutput() override;

  void write_line(std::string_view channel, std::string_view line) override EXCLUDES(mutex_);
  bool claims_channel(std::string_view channel) override { return false; }

  // Adds (on) or removes (off) one suppression; lines are sent only while none is left.
  void suppress(bool on) EXCLUDES(mutex_);

  // Where lines are sent; nullopt until the first line made the sender.
  std::optional<InetAddress> destination() EXCLUDES(mutex_);

 private:
  MulticastMonitorOutput();

  int32_t suppressed_ GUARDED_BY(mutex_) = 0;
  VThread::Mutex mutex_;
  // Fixed settings (tests) or read from the parameters when the sender is made.
  std::optional<MonitorNetworkSettings> settings_;
  std::unique_ptr<MonitorSender> sender_ GUARDED_BY(mutex_);
};

}  // namespace VIO
