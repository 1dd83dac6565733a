/*
 * Sends chosen parts of an invocation one datagram at a time, sleeping in between to hold a rate,
 * and keeps the process-wide switch for the local boost. The switch is decided from the parameters
 * when it is first asked for, and send_at_rate() turns it off when sends keep being refused for
 * lack of buffers. send_at_rate() does not read the switch: it boosts when its `local` argument
 * says so, a question is_local_destination() can answer.
 */
#include "vornhalt/io/rpc/send_at_rate.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>

#include "vornhalt/config/parameters.h"
#include "vornhalt/io/health/health_event.h"
#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/io/rpc/message_header.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/util/monitor.h"

namespace VIO {
namespace {

// 0 not decided yet, 1 on, 2 off.
std::atomic<int> boost_state{0};
// Adds up over all sockets and calls; a send that succeeds does not clear it.
std::atomic<uint32_t> refusals{0};

struct LocalAddresses {
  std::string host_text;
  uint32_t host = 0;
  uint32_t loopback = ipv4(127, 0, 0, 1);
};

const LocalAddresses& local_addresses() {
  // Looked up once, at the first call; other threads arriving meanwhile wait for the result.
  static const LocalAddresses addresses = [] {
    LocalAddresses a;
    a.host_text = host_address_text("");
    a.host = InetAddress(a.host_text, 0).address;
    return a;
  }();
  return addresses;
}

void report_no_buffers(const RpcSocket& socket) {
  std::ostringstream local;
  local << socket.local_address();
  HealthEvent()
      .add_text("host", local_addresses().host_text)
      .add_text("socket", local.str())
      .add_count("rpc_send_no_buffers", 1)
      .send();
}

}  // namespace

bool local_boost_enabled() {
  int state = boost_state.load(std::memory_order_relaxed);
  if (state == 0) {
    int decided = VConfig::params::disable_local_mode.get() ? 2 : 1;
    // Stores the decision only over a 0, so a 2 stored meanwhile by send_at_rate() is kept. On
    // success `state` still holds 0, hence the load that follows.
    boost_state.compare_exchange_strong(state, decided, std::memory_order_relaxed);
    state = boost_state.load(std::memory_order_relaxed);
  }
  return state == 1;
}

int32_t local_boost_factor() {
  static const int32_t factor = VConfig::params::local_mode_boost.get();
  return factor;
}

uint32_t no_buffer_refusals() { return refusals.load(std::memory_order_relaxed); }

bool is_local_destination(const InetAddress& address) {
  if (!local_boost_enabled()) return false;
  const LocalAddresses& local = local_addresses();
  // A host address of 0 is left out, or a destination of 0 would pass for this machine.
  return address.address == local.loopback || (local.host != 0 && address.address == local.host);
}

std::ostream& operator<<(std::ostream& out, TimeText t) {
  int64_t seconds = t.t / 1000000000;
  int64_t nanos = t.t % 1000000000;
  // Division truncates toward zero, so a negative time leaves a negative remainder: -1 ns gives 0
  // and -1, which become -1 and 999999999.
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%" PRId64 ".%09" PRId64, seconds, nanos);
  return out << text;
}

bool send_at_rate(const InvokeBase& invoke, const PartSet& indices, RpcSocket& socket,
                  const InetAddress& to, const Id& id, double rate, bool oneway, bool local) {
  VUtil::Monitor& log = VUtil::channels::client();
  if (local) rate *= local_boost_factor();
  if (VUtil::MonitorLine line{log}) {
    line << socket.local_address() << " send_at_rate sending parts " << indices << " at up to "
         << rate * 8 / 1000 << "Kbps";
  }
  const uint32_t n_parts = invoke.part_count();
  if (n_parts == 0) return true;

  MessageHeader header;
  header.id = id;
  header.kind = kData;
  header.count = static_cast<int32_t>(n_parts);
  header.oneway = oneway;
  VType::InternalMemoryBuffer header_buffer(InvokeBase::kHeaderAllowance);

  // Seconds between parts: C + 40 bytes per part at `rate` bytes per second.
  const double gap =
      rate > 0 ? (invoke.first_part_size() + InvokeBase::kHeaderAllowance) / rate : 0;
  // Every due time counts from this one start, so delays do not add up: a loop that has fallen
  // behind sends without sleeping until it has caught up.
  const VThread::Time start = VThread::now();
  uint64_t k = 0;
  indices.for_each([&](uint32_t i) {
    // With a first part of 1400 bytes and a rate of 144000, gap is 1440 / 144000 = 0.01 s and the
    // part with k = 3 is due 0.03 s after start. A rate of 0 or less gives gap 0, hence no pacing.
    const VThread::Time due = start + VThread::from_seconds(static_cast<double>(k) * gap);
    const VThread::Time ahead = due - VThread::now();
    if (ahead > 0) VThread::sleep(ahead);
    if (i >= n_parts) return true;

    header.index = static_cast<int32_t>(i);
    // One buffer serves all the headers; without the reset the new header would not start at its
    // beginning.
    header_buffer.set_length(0);
    VType::MemorySink sink(&header_buffer, false);
    header.write(sink);
    const bool sent = socket.send(header_buffer, invoke.part(i), to);
    if (!sent && socket.error() == UDPSocket::kNoBuffers) {
      const uint32_t count = refusals.fetch_add(1, std::memory_order_relaxed) + 1;
      report_no_buffers(socket);
      // `count` includes this refusal, so the eleventh switches the boost off. The current loop
      // keeps the rate it began with.
      if (count > kNoBufferRefusalLimit) {
        VUtil::MonitorLine(VUtil::channels::warning())
            << "Detected repeated failure to send with ENOBUFS - disabling local boost";
        boost_state.store(2, std::memory_order_relaxed);
      }
    }
    if (VUtil::MonitorLine line{log}) {
      line << socket.local_address() << (sent ? " sent " : " FAILED to send ") << header << " to "
           << to << " at " << TimeText{VThread::now()};
    }
    ++k;
    return true;
  });
  return true;
}

void TEST_reset_local_boost(bool on, uint32_t count) {
  boost_state.store(on ? 1 : 2, std::memory_order_relaxed);
  refusals.store(count, std::memory_order_relaxed);
}

}  // namespace VIO
