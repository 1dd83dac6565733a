/*
 * Runs one remote call at a time over datagrams, adding the retries and part tracking that UDP
 * lacks. An invocation takes the lock, picks a fresh id, splits the request into parts, sends them
 * until the server has the request, then collects response parts until none is missing. Both
 * phases wait through receive(), which filters strays and counts silence, and both give up on a
 * shared deadline or after too many silent waits. The socket is opened on first need and closed
 * after a large response, so it may change between calls.
 */
#include "vornhalt/io/rpc/client.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "vornhalt/config/parameters.h"
#include "vornhalt/io/net/network_mode.h"
#include "vornhalt/io/rpc/client_impl.h"
#include "vornhalt/io/rpc/send_at_rate.h"
#include "vornhalt/port/udp.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"
#include "vornhalt/util/monitor.h"

namespace VIO {
namespace {

const char* plural(uint32_t n) { return n == 1 ? "" : "s"; }

bool is_loopback(uint32_t net_address) { return (host_address(net_address) >> 24) == 127; }

// A wait that ends this close to its deadline is continued (see ClientImpl::receive).
constexpr VThread::Time kWaitSlack = 2'000'000;
constexpr int kMaxWaitSpins = 100000;
// Times count nanoseconds, so this is 1 ms and kWaitSlack is 2 ms.
constexpr VThread::Time kMillisecond = 1'000'000;

}  // namespace

// ---- Client ----

Client::Client(VThread::Time retry_interval, uint32_t no_response_retries,
               VThread::Time request_timeout)
    : Client(retry_interval, no_response_retries, request_timeout, nullptr) {}

// An empty factory is allowed: ClientImpl then puts its default UDP one in place.
Client::Client(VThread::Time retry_interval, uint32_t no_response_retries,
               VThread::Time request_timeout, SocketFactory socket_factory)
    : impl_(std::make_unique<ClientImpl>(retry_interval, no_response_retries, request_timeout,
                                         std::move(socket_factory))) {}

// Defined here because destroying the unique_ptr needs the complete ClientImpl type.
Client::~Client() = default;

std::unique_ptr<VType::Source> Client::invoke(AddressFinder& finder,
                                              const VType::MemoryBuffer& request, bool oneway) {
  return impl_->invoke(finder, request, oneway);
}

std::unique_ptr<VType::Source> Client::invoke(const InetAddress& server,
                                              const VType::MemoryBuffer& request, bool oneway) {
  return impl_->invoke(server, request, oneway);
}

bool Client::set_buffer_sizes(int32_t send_bytes, int32_t receive_bytes) {
  return impl_->set_buffer_sizes(send_bytes, receive_bytes);
}

void Client::set_rate(double bytes_per_second) {
  // invoke() holds the same lock for its whole run, so this call waits for a running invocation
  // and the new rate applies from the next one.
  VThread::ScopedLock hold(impl_->lock);
  impl_->rate = bytes_per_second;
}

InetAddress Client::local_address() const {
  // Zero address while no socket is open, which is the case before first use and again after a
  // large response.
  return impl_->socket ? impl_->socket->local_address() : InetAddress{};
}

bool Client::has_socket() const { return impl_->socket != nullptr; }

// ---- ClientImpl ----

struct ClientImpl::Received {
  // Owns the datagram. receive() has already read the header from it, so the next read starts at
  // the part list or part data.
  std::unique_ptr<VType::MemorySource> source;
  MessageHeader header;
};

ClientImpl::ClientImpl(VThread::Time retry, uint32_t retries, VThread::Time timeout,
                       Client::SocketFactory socket_factory)
    : retry_interval(retry),
      no_response_retries(retries),
      request_timeout(timeout),
      current_interval(retry),
      rate(VConfig::params::client_max_bytes_per_second.get()),
      socket_factory_(std::move(socket_factory)) {
  if (!socket_factory_) socket_factory_ = [] { return open_udp_rpc_socket(kTimeToLive); };
}

ClientImpl::~ClientImpl() = default;

const InetAddress& ClientImpl::local() const {
  // Gives log lines something to print before the socket exists; send_request() logs before
  // anything has opened it.
  static const InetAddress none;
  return socket ? socket->local_address() : none;
}

RpcSocket& ClientImpl::open_socket() {
  if (!socket) {
    socket = socket_factory_();
    // The sizes are applied to each new socket, since one opened after a large response would
    // otherwise lose what set_buffer_sizes() asked for.
    socket->set_buffer_sizes(send_buffer_size, receive_buffer_size);
    if (VUtil::MonitorLine line{VUtil::channels::client()}) line << local() << " opening socket";
  }
  return *socket;
}

bool ClientImpl::set_buffer_sizes(int32_t send_bytes, int32_t receive_bytes) {
  // Stored before open_socket() runs, so that a socket opened now or later gets them too; the
  // result reported is that of the explicit call below.
  send_buffer_size = send_bytes;
  receive_buffer_size = receive_bytes;
  return open_socket().set_buffer_sizes(send_bytes, receive_bytes);
}

// Resets the state of an invocation. `server` must be set first, because the split depends on
// whether the destination is local. The deadline is set once and covers both the request and the
// response phase.
void ClientImpl::begin(const VType::MemoryBuffer& request, bool is_oneway) {
  split_request(request, is_local_destination(server));
  part_total = static_cast<int32_t>(part_count());
  // Provisional: the real count comes with the first data part.
  response_count = 1;
  deadline = VThread::now() + request_timeout;
  oneway = is_oneway;
  current_interval = retry_interval;
}

std::unique_ptr<VType::Source> ClientImpl::invoke(AddressFinder& finder,
                                                  const VType::MemoryBuffer& request,
                                                  bool is_oneway) {
  VThread::ScopedLock hold(lock);
  // A new id for each invocation makes late datagrams of an earlier one fail the id check in
  // receive().
  request_id = Id::unique();
  const bool found = finder.find(server);
  begin(request, is_oneway);
  std::unique_ptr<VType::Source> result;
  if (found) {
    // Without this reset, silence left over from a failed invocation could exhaust the retries of
    // this one at once.
    no_response_count = 0;
    const bool ok = send_request() && receive_response();
    // Sent even when the exchange failed, and before finish(), which may close the socket;
    // afterwards the send would have to open another.
    if (!oneway) send_ack();
    result = finish(ok);
    // The peer may have moved, so the next invocation searches for it again.
    if (!ok) finder.invalidate(true);
  }
  clear_parts();
  return result;
}

std::unique_ptr<VType::Source> ClientImpl::invoke(const InetAddress& to,
                                                  const VType::MemoryBuffer& request,
                                                  bool is_oneway) {
  VThread::ScopedLock hold(lock);
  request_id = Id::unique();
  server = to;
  begin(request, is_oneway);
  no_response_count = 0;
  const bool ok = send_request() && receive_response();
  send_ack();
  clear_parts();
  return finish(ok);
}

// Takes the response out even when the invocation failed, then returns null in that case. A
// response above kLargeResponse also closes the socket, and the next open_socket() makes a new
// one.
std::unique_ptr<VType::Source> ClientImpl::finish(bool ok) {
  std::unique_ptr<VType::MultiSource> response = take_response();
  if (response && response->available() > kLargeResponse && socket) {
    if (VUtil::MonitorLine line{VUtil::channels::client()}) line << local() << " closing socket";
    socket.reset();
  }
  if (!ok) return nullptr;
  return response;
}

// Sends just the listed parts: the full set at first, later those a nak names.
bool ClientImpl::send_parts(const PartSet& missing) {
  RpcSocket& s = open_socket();
  const bool ok = send_at_rate(*this, missing, s, server, request_id, rate, oneway,
                               is_local_destination(server));
  if (VUtil::MonitorLine line{VUtil::channels::client()})
    line << local() << (ok ? " sent parts " : " FAILED to send parts ") << missing << " to "
         << server << " at " << TimeText{VThread::now()};
  return ok;
}

std::unique_ptr<VType::MemoryBuffer> ClientImpl::take_datagram() {
  const uint32_t n = receive_buffer_->length();
  // Most of the receive buffer in use: the datagram keeps it, and the next receive
  // makes a new one.
  if (n > receive_buffer_->capacity() / 2) return std::move(receive_buffer_);
  const uint32_t part = static_cast<uint32_t>(std::max(max_part_size(), 0));
  auto copy = std::make_unique<VType::DynamicMemoryBuffer>(std::max(n, part));
  // The allocation fell short; receive() treats the null as nothing usable received.
  if (copy->capacity() < n) return nullptr;
  if (n > 0) std::memcpy(copy->data(), receive_buffer_->data(), n);
  copy->set_length(n);
  return copy;
}

// True only for a datagram from the server that carries this invocation's id. False covers
// silence, strays and failed allocation alike, so callers just loop; only silence raises
// no_response_count.
bool ClientImpl::receive(VThread::Time until, Received& out) {
  if (!receive_buffer_) {
    receive_buffer_ = std::make_unique<VType::DynamicMemoryBuffer>(port::kMaxDatagramSize);
  }
  VType::MemoryBuffer* const buffer = receive_buffer_.get();
  InetAddress from;
  RpcSocket& s = open_socket();
  bool got = s.receive(*buffer, from, until);
  // The socket waits in whole milliseconds and gives up when less than one is left. A
  // wait that ends that way is continued to `until`, so that every silent wait lasts its
  // interval: otherwise a run of zero-length waits in the last millisecond would each
  // count as silence and use up the retries at once. Only that last stretch is
  // continued, and only so many times, so a clock that stands still cannot hold the
  // invocation here.
  for (int spins = 0; !got && s.error() == 0 && spins < kMaxWaitSpins; ++spins) {
    const VThread::Time left = until - VThread::now();
    // More than 2 ms left means the wait did not end in its last stretch, so it is not continued.
    if (left <= 0 || left > kWaitSlack) break;
    VThread::sleep(0);
    got = s.receive(*buffer, from, until);
  }
  if (!got && s.error() != 0) {
    // A receive that fails at once (on a socket that no send has bound yet, when every
    // send failed) waits out the rest of the wait, so that failed sends go on as if
    // their datagrams were lost instead of using up the silent waits at once.
    const VThread::Time left = until - VThread::now();
    // The extra millisecond carries the clock past `until`, because callers poll only when the
    // retry time is strictly behind them.
    if (left > 0) VThread::sleep(left + kMillisecond);
  }
  if (!got) {
    // The first silent wait keeps the interval and later ones in a row double it: from 100 ms the
    // waits go 100, 100, 200, 400.
    if (no_response_count != 0) backoff();
    ++no_response_count;
    return false;
  }
  // Even a stray ends the run of silence, but the interval is reset only further down, for a
  // datagram that belongs here.
  no_response_count = 0;
  std::unique_ptr<VType::MemoryBuffer> datagram = take_datagram();
  if (!datagram) return false;
  out.source = std::make_unique<VType::MemorySource>(std::move(datagram));
  out.header.read(*out.source);
  if (VUtil::MonitorLine line{VUtil::channels::client()})
    line << local() << " received " << out.header << " from " << from << " at "
         << TimeText{VThread::now()};
  // Only the server's own datagrams belong to the invocation: one from another host,
  // whatever id it carries, counts as a stray. (The port is not compared: a server may
  // answer from another socket than the one it was asked on.) In local mode every
  // datagram goes to the loopback broadcast whatever address it names, so the server
  // answers from loopback.
  const bool from_server =
      from.address == server.address || (network_mode().local_mode && is_loopback(from.address));
  if (out.header.id != request_id || !from_server) return false;
  current_interval = retry_interval;
  return true;
}

bool ClientImpl::plausible(const MessageHeader& h) {
  // Must hold before the index is cast to unsigned: -1 would become 4294967295. A count of 3
  // admits indexes 0 to 2.
  return h.count >= 1 && h.index >= 0 && h.index < h.count;
}

// Succeeds once nothing of the request is missing, which a data part or a nak with an empty list
// shows, or right after sending when oneway. Fails on a failed first send, a backoff reply, the
// deadline or too many silent waits.
bool ClientImpl::send_request() {
  if (VUtil::MonitorLine line{VUtil::channels::client()}) line << local() << " sending request";
  PartSet missing = PartSet::first_n(static_cast<uint32_t>(part_total));
  if (!send_parts(missing)) return false;
  if (oneway) {
    clear_parts();
    response_count = 0;
    if (VUtil::MonitorLine line{VUtil::channels::client()})
      line << local() << " oneway request successfully completed";
    return true;
  }
  VThread::Time retry_at = VThread::now() + current_interval;
  uint32_t receives = 0;
  for (;;) {
    // Tested before exhausted(), so a handshake that completed just as the deadline passed still
    // counts.
    if (missing.empty()) {
      if (VUtil::MonitorLine line{VUtil::channels::client()})
        line << local() << " request send handshake successfully completed with " << receives
             << " socket receive " << (receives == 1 ? "call" : "calls");
      return true;
    }
    if (exhausted("request", receives)) break;
    const VThread::Time t = VThread::now();
    if (retry_at < t) {
      send_poll();
      retry_at = t + current_interval;
    }
    ++receives;
    Received in;
    // retry_at stays as it is, so a stream of strays cannot postpone the next poll.
    if (!receive(retry_at, in)) continue;
    retry_at = VThread::now() + retry_interval;
    switch (in.header.kind) {
      case kNak: {
        PartSet listed;
        // This break leaves only the switch: an unreadable list changes nothing and the loop goes
        // on with the old set.
        if (!read_part_list(*in.source, listed)) break;
        missing = std::move(listed);
        // The result is not needed, as a failed resend leaves the parts in `missing` and polling
        // continues.
        send_parts(missing);
        break;
      }
      case kData:
        if (!plausible(in.header)) break;
        // Data means the server has the whole request, so the request parts are dropped before the
        // first response part is stored.
        clear_parts();
        store_response_part(static_cast<uint32_t>(in.header.index), std::move(in.source));
        response_count = in.header.count;
        missing.clear();
        break;
      case kBackoff:
        // receive() has just reset the interval, so this doubles the base one: with 100 ms the
        // call sleeps 200 ms, lock held, and then fails.
        backoff();
        VThread::sleep(current_interval);
        return false;
      default:
        break;
    }
  }
  report_retries("request", receives);
  return false;
}

bool ClientImpl::receive_response() {
  if (oneway) return true;
  if (VUtil::MonitorLine line{VUtil::channels::client()}) line << local() << " receiving response";
  PartSet missing;
  // send_request() may already have stored a part, so the set is worked out from what is held.
  missing_response_parts(static_cast<uint32_t>(response_count), missing);
  VThread::Time retry_at = VThread::now() + current_interval;
  uint32_t receives = 0;
  while (!missing.empty()) {
    if (exhausted("response", receives)) break;
    const VThread::Time t = VThread::now();
    if (retry_at < t) {
      // Names the parts still missing, where the request phase sends a bare poll.
      send_resend_request(missing);
      retry_at = t + current_interval;
    }
    ++receives;
    Received in;
    if (!receive(retry_at, in)) continue;
    retry_at = VThread::now() + retry_interval;
    if (in.header.kind == kBackoff) {
      backoff();
      VThread::sleep(current_interval);
      return false;
    }
    if (in.header.kind != kData || !plausible(in.header)) continue;
    const auto index = static_cast<uint32_t>(in.header.index);
    store_response_part(index, std::move(in.source));
    // The newest count wins. Going from 5 to 3 drops parts 3 and 4 and rebuilds the set; the part
    // just stored survives because plausible() kept its index below the new count.
    if (in.header.count != response_count) {
      response_count = in.header.count;
      drop_response_parts_from(static_cast<uint32_t>(response_count));
      missing_response_parts(static_cast<uint32_t>(response_count), missing);
    }
    missing.erase(index);
  }
  if (!missing.empty()) {
    report_retries("response", receives);
    return false;
  }
  if (VUtil::MonitorLine line{VUtil::channels::client()})
    line << local() << " response receive successfully completed with " << receives
         << " socket receive " << (receives == 1 ? "call" : "calls");
  return true;
}

// Checked between receives, so a wait in progress can overrun the deadline. The retry test is
// strict: with 3 retries allowed, the fourth silent wait in a row ends the phase.
bool ClientImpl::exhausted(const char* phase, uint32_t receives) {
  const VThread::Time t = VThread::now();
  if (deadline < t) {
    if (VUtil::MonitorLine line{VUtil::channels::client()})
      line << local() << ' ' << phase << " invocation timeout after " << receives << " receive"
           << plural(receives) << " at " << TimeText{t};
    return true;
  }
  return no_response_retries < no_response_count;
}

void ClientImpl::report_retries(const char* phase, uint32_t receives) {
  // A plain timeout was already logged by exhausted(), so only spent retries are reported here.
  if (no_response_retries < no_response_count) {
    if (VUtil::MonitorLine line{VUtil::channels::client()})
      line << local() << ' ' << phase << " had too many retries with no response after " << receives
           << " receive" << plural(receives) << " at " << TimeText{VThread::now()};
  }
}

void ClientImpl::backoff() {
  // Caps the interval at 16 times the base: 100 ms grows to 200, 400, 800 and 1600, then stays.
  if (current_interval < 16 * retry_interval) {
    current_interval = 2 * current_interval;
    if (VUtil::MonitorLine line{VUtil::channels::client()})
      line << local() << " backoff " << VThread::to_seconds(current_interval);
  }
}

void ClientImpl::send_message(const MessageHeader& header, VType::MemoryBuffer& buffer) {
  RpcSocket& s = open_socket();
  // A failure is only logged; for polls and resend requests the next retry makes up for it.
  const bool ok = s.send(buffer, server);
  if (VUtil::MonitorLine line{VUtil::channels::client()})
    line << local() << (ok ? " sent " : " FAILED to send ") << header << " to " << server << " at "
         << TimeText{VThread::now()};
}

// Repeats the request's id and part count in a header without data, so a retry costs one small
// datagram instead of the whole request.
void ClientImpl::send_poll() {
  MessageHeader h;
  h.id = request_id;
  h.kind = kRequest;
  h.count = part_total;
  h.oneway = oneway;
  VType::InternalMemoryBuffer buffer(kSmallMessageCapacity);
  VType::MemorySink sink(&buffer, false);
  h.write(sink);
  send_message(h, buffer);
}

void ClientImpl::send_resend_request(const PartSet& missing) {
  MessageHeader h;
  h.id = request_id;
  h.kind = kResponse;
  h.count = response_count;
  h.oneway = oneway;
  VType::InternalMemoryBuffer buffer(kMessageCapacity);
  VType::MemorySink sink(&buffer, false);
  h.write(sink);
  // As many entries as the message can carry; the rest are asked for later.
  const uint32_t room = (kMessageCapacity - MessageHeader::kWireSize - part_list_size(0)) / 4;
  write_part_list(sink, missing, room);
  send_message(h, buffer);
}

// A header alone, sent once and never repeated, since nothing waits for an answer to it.
void ClientImpl::send_ack() {
  MessageHeader h;
  h.id = request_id;
  h.kind = kAck;
  h.count = static_cast<int32_t>(part_count());
  h.oneway = oneway;
  VType::InternalMemoryBuffer buffer(kSmallMessageCapacity);
  VType::MemorySink sink(&buffer, false);
  h.write(sink);
  send_message(h, buffer);
}

}  // namespace VIO
