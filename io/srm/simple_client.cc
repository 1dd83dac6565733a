#include "vornhalt/io/srm/simple_client.h"

#include <utility>

#include "vornhalt/config/parameters.h"
#include "vornhalt/io/srm/simple_manager.h"
#include "vornhalt/io/srm/srm_sink.h"
#include "vornhalt/io/srm/srm_trace.h"
#include "vornhalt/thread/singleton.h"
#include "vornhalt/type/memory_source.h"
#include "vornhalt/util/monitor.h"

namespace VIO {

namespace {

// The tick interval, read once per process.
VThread::Time tick_interval() {
  static const VThread::Time interval =
      VThread::from_seconds(VConfig::params::simple_srm_tick_interval.get());
  return interval;
}

// Past the tick's due time, so that a receive rounded down to whole milliseconds does not
// wake just before it.
constexpr VThread::Time kTickSlack = 1'000'000;  // 1 ms

}  // namespace

// Marks the calling thread as the one running the handlers while it exists.
class SimpleClient::HandlerScope {
 public:
  explicit HandlerScope(SimpleClient& c) : c_(c) {
    c_.handler_thread_.store(&VThread::Thread::current(), std::memory_order_relaxed);
  }
  ~HandlerScope() { c_.handler_thread_.store(nullptr, std::memory_order_relaxed); }
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;

 private:
  SimpleClient& c_;
};

SimpleClient::SimpleClient(const InetAddress& group, SRMTransport transport)
    : proxy_port_(transport.proxy_port >= 0 ? transport.proxy_port
                                            : VConfig::params::multicast_proxy_port.get()),
      manager_(transport.naks != nullptr ? transport.naks : &SimpleManager::instance()),
      want_worker_(transport.start_worker),
      tick_(transport.tick_interval > 0 ? transport.tick_interval : tick_interval()),
      make_socket_(transport.make_socket ? std::move(transport.make_socket)
                                         : std::function(make_udp_group_socket)) {
  group_ = alternate_group_ = group;
  port_ = host_port(group.port);
  own_address_ = InetAddress("", port_);
  platform_tag_ = srm_platform_tag();
  bool ok = false;
  socket_ = open_socket(group_, port_, ok);
  srm_trace("New client for ", socket_->local_address());
}

SimpleClient::~SimpleClient() { stop(); }

std::shared_ptr<SRMGroupSocket> SimpleClient::open_socket(const InetAddress& group, uint16_t port,
                                                          bool& ok) {
  std::shared_ptr<SRMGroupSocket> socket = make_socket_();
  ok = false;
  if (!socket->bind(port)) {
    VUtil::MonitorLine(VUtil::channels::warning()) << "SRM client: failed to bind to " << port;
  } else if (!socket->join(group)) {
    VUtil::MonitorLine(VUtil::channels::warning())
        << "SRM client: failed to add membership for " << group;
  } else {
    ok = true;
  }
  return socket;
}

void SimpleClient::start_worker() {
  if (!want_worker_) return;
  worker_running_.store(true, std::memory_order_relaxed);
  start_threads(1);
}

bool SimpleClient::rejoin(const InetAddress& group) {
  const uint16_t port = host_port(group.port);
  bool ok = false;
  std::shared_ptr<SRMGroupSocket> socket = open_socket(group, port, ok);
  post([this, group, port, socket] {
    socket_ = socket;
    group_ = group;
    port_ = port;
    own_address_ = InetAddress("", port_);
    platform_tag_ = srm_platform_tag();
    if (send_buffer_size_ != 0 || receive_buffer_size_ != 0)
      socket_->set_buffer_sizes(send_buffer_size_, receive_buffer_size_);
  });
  return ok;
}

void SimpleClient::set_buffer_sizes(int32_t send, int32_t receive) {
  post([this, send, receive] {
    send_buffer_size_ = send;
    receive_buffer_size_ = receive;
    if (send != 0 || receive != 0) socket_->set_buffer_sizes(send, receive);
  });
}

void SimpleClient::set_alternate_group(const InetAddress& address) {
  post([this, address] { alternate_group_ = address; });
}

void SimpleClient::post(std::function<void()> f) {
  if (in_handler()) {
    f();
    return;
  }
  if (!worker_running_.load(std::memory_order_relaxed)) {
    VThread::ScopedLock l(mutex());
    HandlerScope scope(*this);
    run_posted();
    f();
    return;
  }
  VThread::ScopedLock l(posted_lock_);
  posted_.push_back(std::move(f));
  has_posted_.store(true, std::memory_order_release);
}

void SimpleClient::run_posted() {
  if (!has_posted_.load(std::memory_order_acquire)) return;
  std::vector<std::function<void()>> work;
  {
    VThread::ScopedLock l(posted_lock_);
    work.swap(posted_);
    has_posted_.store(false, std::memory_order_relaxed);
  }
  for (auto& f : work) f();
}

void SimpleClient::execute() {
  HandlerScope scope(*this);
  run_posted();
  const VThread::Time now = VThread::now();
  const VThread::Time tick = tick_;
  if (now - last_tick_ > tick) {
    last_tick_ = now;
    run_tick();
  }
  // The worker keeps its own reference, so that a rejoin from another thread cannot free
  // the socket under this receive.
  std::shared_ptr<SRMGroupSocket> socket = socket_;
  const uint16_t port = port_;
  // The wait ends when the next tick is due, not a whole interval after the last datagram:
  // otherwise a tick that fell due during a stream waits for the next datagram, the ticks of
  // every receiver of the group gather on the arrivals, and all receivers that miss the same
  // packet ask for it together on the one after it, before any can see another's NAK and
  // hold its own back.
  const VThread::Time due = last_tick_ + tick + kTickSlack;
  InetAddress from;
  mutex().unlock();
  const bool got = socket->receive(buffer_, from, due);
  if (!got) {
    if (socket->error() == SRMGroupSocket::kNeverBound) {
      VUtil::channels::fatal() << "SRM client unable to bind to port " << port << ", exiting."
                               << VUtil::end_fatal;
    }
    VThread::yield();
  }
  mutex().lock();
  if (!got) return;
  srm_trace("SimpleClient ", port_, ": received message from ", from);
  run_posted();
  dispatch(buffer_, from);
}

void SimpleClient::TEST_receive(std::span<const uint8_t> datagram, const InetAddress& sender) {
  VThread::ScopedLock l(mutex());
  HandlerScope scope(*this);
  run_posted();
  VType::ExternalMemoryBuffer view(static_cast<uint32_t>(datagram.size()),
                                   const_cast<uint8_t*>(datagram.data()),
                                   static_cast<uint32_t>(datagram.size()), false);
  dispatch(view, sender);
}

void SimpleClient::TEST_tick() {
  VThread::ScopedLock l(mutex());
  HandlerScope scope(*this);
  run_posted();
  last_tick_ = VThread::now();
  run_tick();
}

void SimpleClient::run_tick() {
  on_tick();
  after_handler();
}

void SimpleClient::dispatch(const VType::MemoryBuffer& datagram, const InetAddress& sender) {
  SRMPacketHeader h;
  {
    VType::ExternalMemoryBuffer view(datagram.length(), datagram.data(), datagram.length(), false);
    VType::MemorySource source(&view, false);
    if (!read_srm_header(source, h)) return;
  }
  const std::span<const uint8_t> payload(datagram.data() + kSRMHeaderSize,
                                         datagram.length() - kSRMHeaderSize);
  // A relay forwards the NAKs of receivers elsewhere: their source stays as carried.
  if (proxy_port_ == 0 || host_port(sender.port) != static_cast<uint16_t>(proxy_port_))
    h.source.address = sender.address;

  srm_trace("On receive ", group_);
  if (h.version != kSRMVersion) return;
  if (h.group != group_ && h.group != alternate_group_) return;
  if (h.platform_tag != platform_tag_) return;

  SRMSink& sink = SRMSink::instance();
  if (sink.enabled()) {
    VThread::ScopedLock l(sink.lock());
    sink.put_string("Received header");
    write_srm_header(sink, h);
    sink.put_string("payload size");
    sink.put_int32(static_cast<int32_t>(payload.size()));
    sink.put_int8(10);
  }

  switch (h.kind()) {
    case SRMPacketType::data:
      on_data(h, payload);
      break;
    case SRMPacketType::pulse:
      on_pulse(h, payload);
      break;
    case SRMPacketType::nak:
      on_nak(h, payload, sender);
      break;
    case SRMPacketType::nav:
      on_nav(h);
      break;
    default:
      return;
  }
  after_handler();
}

}  // namespace VIO
