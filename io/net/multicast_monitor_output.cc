#include "vornhalt/io/net/multicast_monitor_output.h"

#include <array>
#include <utility>

#include "vornhalt/config/parameters.h"
#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/thread/singleton.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/util/monitor.h"

namespace VIO {

// The socket and the preallocated datagram of the network monitor output.
class MonitorSender {
 public:
  explicit MonitorSender(const InetAddress& destination)
      : destination_(destination),
        socket_(16),
        buffer_(kMonitorDatagramCapacity, storage_.data(), 0, false) {}

  const InetAddress& destination() const { return destination_; }

  void send(std::string_view channel, std::string_view line) {
    if (destination_.address == 0) return;
    write_monitor_datagram(buffer_, channel, line);
    socket_.send(buffer_, destination_);  // failures are the socket's to report
    buffer_.set_length(0);
  }

 private:
  const InetAddress destination_;
  UDPSocket socket_;
  std::array<uint8_t, kMonitorDatagramCapacity> storage_;
  VType::ExternalMemoryBuffer buffer_;
};

MonitorNetworkSettings MonitorNetworkSettings::from_parameters() {
  using namespace VConfig::params;
  MonitorNetworkSettings s;
  s.no_network = monitor_no_network.get_local();
  s.mcast_addr = monitor_mcast_addr.get() != nullptr ? monitor_mcast_addr.get() : "";
  s.mcast_port = monitor_mcast_port.get();
  s.unicast_address = unicast_monitor_address.get() != nullptr ? unicast_monitor_address.get() : "";
  s.local_unicast_address = local_unicast_monitor_address.get_local() != nullptr
                                ? local_unicast_monitor_address.get_local()
                                : "";
  s.unicast_port = unicast_monitor_port.get();
  return s;
}

InetAddress monitor_destination(const MonitorNetworkSettings& s) {
  InetAddress destination(s.mcast_addr, static_cast<uint16_t>(s.mcast_port));
  if (!s.unicast_address.empty())
    destination = InetAddress(s.unicast_address, static_cast<uint16_t>(s.unicast_port));
  if (!s.local_unicast_address.empty())
    destination = InetAddress(s.local_unicast_address, static_cast<uint16_t>(s.unicast_port));
  return destination;
}

void write_monitor_datagram(VType::MemoryBuffer& buffer, std::string_view channel,
                            std::string_view line) {
  buffer.set_length(0);
  const uint64_t room = buffer.capacity() > 4 ? buffer.capacity() - 4 : 0;
  std::array<std::string_view, 4> pieces{channel, ": ", line, "\n"};
  uint64_t total = 0;
  for (auto p : pieces) total += p.size();
  if (total > room) {
    // Cut the text, keeping the final line feed, so that the datagram stays whole.
    uint64_t budget = room > 0 ? room - 1 : 0;
    for (int i = 0; i < 3; ++i) {
      pieces[i] = pieces[i].substr(0, budget);
      budget -= pieces[i].size();
    }
    if (room == 0) pieces[3] = {};
    total = room;
  }
  VType::MemorySink sink(&buffer, false);
  sink.put_uint32(static_cast<uint32_t>(total));
  for (auto p : pieces) sink.put_bytes(static_cast<uint32_t>(p.size()), p.data());
}

namespace {
constinit VThread::Singleton<MulticastMonitorOutput> process_output;
}  // namespace

MulticastMonitorOutput& MulticastMonitorOutput::instance() {
  return process_output.get([] {
    std::unique_ptr<MulticastMonitorOutput> made(new MulticastMonitorOutput());
    made->attach();  // complete before any line can reach it
    return made;
  });
}

MulticastMonitorOutput* MulticastMonitorOutput::existing() { return process_output.peek(); }

// The socket's channel exists before the first line: made inside write_line it would be
// created under the registry's lock, while another thread that creates it at the same
// time waits for that lock inside the channel's creation.
MulticastMonitorOutput::MulticastMonitorOutput() : VUtil::MonitorOutput(Unattached{}) {
  VUtil::channels::udp();
}

MulticastMonitorOutput::MulticastMonitorOutput(VUtil::MonitorRegistry& registry,
                                               const MonitorNetworkSettings& settings)
    : VUtil::MonitorOutput(registry), settings_(settings) {
  VUtil::channels::udp();
}

MulticastMonitorOutput::~MulticastMonitorOutput() { detach(); }

void MulticastMonitorOutput::write_line(std::string_view channel, std::string_view line) {
  {
    VThread::ScopedLock hold(mutex_);
    if (suppressed_ != 0) return;
    const bool no_network =
        settings_ ? settings_->no_network : VConfig::params::monitor_no_network.get_local();
    if (no_network) return;
    if (sender_ != nullptr) {
      sender_->send(channel, line);
      return;
    }
  }
  // The first line. Its settings may come from the global source, whose fetch suppresses
  // this output while it runs, so they are read without the mutex.
  const MonitorNetworkSettings settings =
      settings_ ? *settings_ : MonitorNetworkSettings::from_parameters();
  auto made = std::make_unique<MonitorSender>(monitor_destination(settings));
  VThread::ScopedLock hold(mutex_);
  if (suppressed_ != 0) return;
  if (sender_ == nullptr) sender_ = std::move(made);
  sender_->send(channel, line);
}

void MulticastMonitorOutput::suppress(bool on) {
  VThread::ScopedLock hold(mutex_);
  suppressed_ += on ? 1 : -1;
}

std::optional<InetAddress> MulticastMonitorOutput::destination() {
  VThread::ScopedLock hold(mutex_);
  if (sender_ == nullptr) return std::nullopt;
  return sender_->destination();
}

}  // namespace VIO
