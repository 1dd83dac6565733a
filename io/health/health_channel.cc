/*
 * Routes a health datagram either to an installed hook or to one channel object created on first
 * use. The hook is tested first, so while one is set channel.get() is not reached and no socket is
 * made. The channel fixes its on/off state and destination at construction; later sends read these
 * and hold the mutex around the socket call.
 */
#include "vornhalt/io/health/health_channel.h"

#include <atomic>

#include "vornhalt/config/parameters.h"
#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/port/thread_annotations.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/singleton.h"

namespace VIO {
namespace {

class HealthChannel {
 public:
  HealthChannel()
      : enabled_(VConfig::params::health_mcast_port.get() != 0),
        destination_(
            enabled_ ? InetAddress(text_of(VConfig::params::health_mcast_addr.get()),
                                   static_cast<uint16_t>(VConfig::params::health_mcast_port.get()))
                     : InetAddress()) {
    if (!enabled_) return;
    socket_ = std::make_unique<UDPSocket>(16);
    socket_->bind(0);
  }

  void send(const VType::MemoryBuffer& datagram) {
    if (!enabled_) return;
    VThread::ScopedLock hold(mutex_);
    socket_->send(datagram, destination_);  // best effort: the result is ignored
  }

 private:
  static const char* text_of(const char* p) { return p != nullptr ? p : ""; }

  // Must stay declared ahead of destination_: members are initialised in declaration order, and
  // the initialiser of destination_ reads this flag.
  const bool enabled_;
  const InetAddress destination_;
  VThread::Mutex mutex_;
  std::unique_ptr<UDPSocket> socket_ PT_GUARDED_BY(mutex_);
};

constinit VThread::Singleton<HealthChannel> channel;
std::atomic<HealthSendHook> send_hook{nullptr};

}  // namespace

void send_health_datagram(const VType::MemoryBuffer& datagram) {
  // Loaded once into a local, so the pointer tested is the pointer called even if another thread
  // clears the hook meanwhile.
  if (HealthSendHook hook = send_hook.load(std::memory_order_acquire)) {
    hook(datagram.bytes());
    return;
  }
  channel.get().send(datagram);
}

bool health_channel_created() { return channel.peek() != nullptr; }

void TEST_set_health_send_hook(HealthSendHook hook) {
  send_hook.store(hook, std::memory_order_release);
}

}  // namespace VIO
