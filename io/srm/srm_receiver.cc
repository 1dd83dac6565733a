#include "vornhalt/io/srm/srm_receiver.h"

#include <algorithm>
#include <utility>

#include "vornhalt/config/parameters.h"
#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/io/srm/srm_trace.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/util/monitor.h"

namespace VIO {

namespace {

// The distance from `base` to `seq` in the wrapping sequence space.
int32_t distance(uint32_t seq, uint32_t base) { return static_cast<int32_t>(seq - base); }

constexpr VThread::Time kRemoveWaitStep = 5'000'000'000;  // 5 s

}  // namespace

SRMReceiverSettings SRMReceiverSettings::from_parameters() {
  SRMReceiverSettings s;
  s.failure_delay = VThread::from_seconds(VConfig::params::simple_srm_failure_delay.get());
  const int32_t retries = VConfig::params::srm_max_nak_retries.get();
  s.max_nak_retries = retries > 0 ? static_cast<uint32_t>(retries) : 0;
  s.disable_early_nak = VConfig::params::srm_disable_early_nak.get();
  s.max_queue_packets =
      static_cast<uint32_t>(std::max<int32_t>(VConfig::params::srm_max_queue_packets.get(), 0));
  s.max_queue_bytes =
      static_cast<uint64_t>(std::max<int32_t>(VConfig::params::srm_max_queue_bytes.get(), 0));
  return s;
}

SRMReceiverImpl::SRMReceiverImpl(const InetAddress& group, SRMTransport transport,
                                 SRMReceiverSettings settings)
    : SimpleClient(group, std::move(transport)), settings_(settings) {
  for (const InetAddress& a : unicast_proxy_addresses(static_cast<uint16_t>(proxy_port_)))
    proxies_.push_back(a);
  // The port as stored, read as an unsigned 16-bit value: processes differ by their
  // ephemeral port, so their early NAKs come at different queue sizes.
  early_nak_threshold_ = uint32_t{manager().send_port()} % 20 + 5;
  last_heard_ = VThread::now();
  publish();
  start_worker();
}

SRMReceiverImpl::~SRMReceiverImpl() { stop(); }

void SRMReceiverImpl::publish() {
  VThread::ScopedLock l(published_lock_);
  published_group_ = group_;
  published_session_ = session_;
  published_established_ = established_;
}

InetAddress SRMReceiverImpl::group() const {
  VThread::ScopedLock l(published_lock_);
  return published_group_;
}

std::string SRMReceiverImpl::session_text() const {
  Id s;
  {
    VThread::ScopedLock l(published_lock_);
    s = published_session_;
  }
  return id_text(s);
}

SRMReceiverState SRMReceiverImpl::TEST_state() const {
  return {next_seq_,
          nak_from_,
          nak_to_,
          nak_count_,
          repair_window_,
          early_nak_threshold_,
          static_cast<uint32_t>(packet_queue_.size()),
          suppress_nak_,
          early_nak_sent_,
          established_,
          preset_,
          hold_,
          queued_bytes_,
          naks_sent_.load(),
          naks_suppressed_.load(),
          dropped_queue_full_.load(),
          dropped_other_session_.load()};
}

SRMReceiverCounters SRMReceiverImpl::counters() const {
  return {naks_sent_.load(std::memory_order_relaxed),
          naks_suppressed_.load(std::memory_order_relaxed),
          dropped_queue_full_.load(std::memory_order_relaxed),
          dropped_other_session_.load(std::memory_order_relaxed)};
}

// --- callbacks --------------------------------------------------------------------------

void SRMReceiverImpl::add_callback(SRMCallback* callback) {
  VThread::ScopedLock d(dispatch_lock_);
  VThread::ScopedLock c(callbacks_lock_);
  callbacks_.insert(callback);
  InetAddress g;
  bool established;
  {
    VThread::ScopedLock l(published_lock_);
    g = published_group_;
    established = published_established_;
  }
  if (established) callback->on_new_session(g, session_text());
}

void SRMReceiverImpl::remove_callback(SRMCallback* callback) {
  VThread::ScopedLock c(callbacks_lock_);
  // A callback that removes itself from inside its own call would wait for itself.
  if (!in_handler()) {
    while (current_ == callback)
      callbacks_changed_.wait_until(callbacks_lock_, VThread::now() + kRemoveWaitStep);
  }
  callbacks_.erase(callback);
}

template <class Call>
void SRMReceiverImpl::deliver(Call&& call) {
  VThread::ScopedLock d(dispatch_lock_);
  ++delivering_;
  callbacks_lock_.lock();
  auto it = callbacks_.begin();
  while (it != callbacks_.end()) {
    SRMCallback* cb = *it;
    current_ = cb;
    callbacks_changed_.signal(callbacks_lock_);
    callbacks_lock_.unlock();
    call(*cb);
    callbacks_lock_.lock();
    // Found again from the one just called: others may have been removed meanwhile.
    it = callbacks_.upper_bound(cb);
  }
  current_ = nullptr;
  callbacks_changed_.signal(callbacks_lock_);
  callbacks_lock_.unlock();
  --delivering_;
}

void SRMReceiverImpl::deliver_data(std::span<const uint8_t> payload) {
  // A view of the bytes; the callbacks may not keep it.
  VType::ExternalMemoryBuffer view(static_cast<uint32_t>(payload.size()),
                                   const_cast<uint8_t*>(payload.data()),
                                   static_cast<uint32_t>(payload.size()), false);
  const std::string session = id_text(session_);
  deliver([&](SRMCallback& cb) { cb.on_data(group_, session, view); });
}

void SRMReceiverImpl::fail() {
  const std::string session = id_text(session_);
  deliver([&](SRMCallback& cb) { cb.on_failure(group_, session); });
}

// --- controls ---------------------------------------------------------------------------

void SRMReceiverImpl::set_hold(bool hold) {
  post([this, hold] {
    hold_ = hold;
    if (hold) return;
    // What was queued while held goes out now, not with the next DATA packet (a quiet
    // stream may send none for long). Not from inside a callback: the pass of calls
    // that is running ends first, then after_handler() delivers.
    if (delivering_ > 0) {
      release_pending_ = true;
    } else if (!packet_queue_.empty()) {
      use_queued_packets();
    }
  });
}

void SRMReceiverImpl::after_handler() {
  if (!release_pending_) return;
  release_pending_ = false;
  if (!hold_ && !packet_queue_.empty()) use_queued_packets();
}

void SRMReceiverImpl::set_position(VType::Source& source) {
  // Read now, on the caller's thread: the source is the caller's.
  bool have = false;
  uint32_t seq = 0;
  Id session;
  if (source.available() > 25) {
    have = true;
    source.get_uint32(seq);
    if (source.error() == 0) session.deserialise(source);
  }
  // A bad Id leaves the session as it is.
  const bool session_read = have && source.error() == 0;
  post([this, have, seq, session, session_read] {
    preset_ = true;
    if (!have) return;
    if (session_read && session != session_) enter_session(session, seq);
    next_seq_ = seq;
    nak_from_ = next_seq_;
    nak_to_ = 0;
    // A fresh count: NAKs sent while a sync held the stream say nothing of this position.
    nak_count_ = 0;
    publish();
  });
}

void SRMReceiverImpl::enter_session(const Id& session, uint32_t seq) {
  if (!session_.null()) {
    left_sessions_[left_next_] = session_;
    left_next_ = (left_next_ + 1) % kLeftSessions;
  }
  // Never counted as left while it is the current one.
  for (Id& left : left_sessions_)
    if (left == session) left = Id();
  session_ = session;
  next_seq_ = seq;
  clear_queue();
  nak_from_ = seq;
  nak_to_ = 0;
  nak_count_ = 0;
  suppress_nak_ = false;
  early_nak_sent_ = false;
}

bool SRMReceiverImpl::has_left(const Id& session) const {
  return !session.null() &&
         std::find(left_sessions_.begin(), left_sessions_.end(), session) != left_sessions_.end();
}

std::vector<uint8_t> SRMReceiverImpl::take_queued(
    std::map<uint32_t, std::vector<uint8_t>>::iterator it) {
  std::vector<uint8_t> payload = std::move(it->second);
  queued_bytes_ -= payload.size();
  packet_queue_.erase(it);
  return payload;
}

void SRMReceiverImpl::clear_queue() {
  packet_queue_.clear();
  queued_bytes_ = 0;
}

bool SRMReceiverImpl::rejoin(const InetAddress& group) {
  // Through post(), as the base takes its new socket: the caller does not wait for a
  // callback that is running (the database client rejoins while holding the lock that its
  // callbacks wait for).
  post([this] { preset_ = false; });
  const bool ok = SimpleClient::rejoin(group);
  post([this] { publish(); });
  return ok;
}

void SRMReceiverImpl::configure(int32_t send_buffer, int32_t receive_buffer, int32_t window) {
  post([this, send_buffer, receive_buffer, window] {
    set_buffer_sizes(send_buffer, receive_buffer);
    if (window != 0) repair_window_ = window;
  });
}

// --- handlers ---------------------------------------------------------------------------

void SRMReceiverImpl::on_data(const SRMPacketHeader& h, std::span<const uint8_t> payload) {
  srm_trace("SRMReceiverImpl::on_data ", h.session, " ", h.sequence);
  if (!take_up(h)) return;
  if (!hold_) use_queued_packets();
  if (next_seq_ == 0) next_seq_ = h.sequence;
  const int32_t d = distance(h.sequence, next_seq_);
  srm_trace("SRMReceiverImpl::on_data ", d, " ", next_seq_);
  if (hold_) {
    save_packet(h, payload);
  } else if (d == 0) {
    // Also from 0: a stream numbered from 0 is at 1 once 0 is delivered. Left at 0 the
    // position would count as unknown, so a repeat of 0 would be delivered again and the
    // next packet to arrive would be taken as next, whatever was lost before it.
    ++next_seq_;
    deliver_data(payload);
    suppress_nak_ = false;
    nak_count_ = 0;
  } else if (d < 0) {
    // An old duplicate.
  } else if (d > repair_window_) {
    srm_trace("SRMReceiverImpl::on_data:", " failure - data packet received beyond repair window");
    nak_count_ = 0;
    // The position is given up before the callbacks hear of the failure, so that one
    // that resynchronises at once (set_position from inside on_failure) keeps its own.
    next_seq_ = 0;
    nak_from_ = 0;
    fail();
    // Kept only while its session is still the receiver's (a callback may have moved it).
    if (!foreign(h.session)) save_packet(h, payload);
  } else {
    save_packet(h, payload);
  }
  if (!hold_) use_queued_packets();
}

bool SRMReceiverImpl::take_up(const SRMPacketHeader& h) {
  if (foreign(h.session) && has_left(h.session)) {
    ++dropped_other_session_;
    return false;
  }
  last_heard_ = VThread::now();
  if (h.session != session_) {
    new_session(h);
    // Numbered against the current position only once the callbacks moved to its session.
    if (foreign(h.session)) {
      ++dropped_other_session_;
      return false;
    }
  }
  return true;
}

void SRMReceiverImpl::new_session(const SRMPacketHeader& h) {
  srm_trace("SRMReceiverImpl new_session ", h.session);
  last_heard_ = VThread::now();
  established_ = true;
  if (preset_ && session_.null()) {
    // The callbacks asked for this position; they are not told.
    enter_session(h.session, h.sequence);
    publish();
    return;
  }
  // The queue and the NAK range stay the current session's until the callbacks move to
  // another (set_position); without a session there is nothing to keep.
  if (session_.null()) {
    clear_queue();
    nak_from_ = h.sequence;
    nak_to_ = 0;
  }
  publish();
  srm_trace("SRMReceiverImpl new_session for group ", group_);
  // The announcement names the session that has begun: the stream stays in the current
  // one until a callback moves it.
  const std::string session = id_text(h.session);
  deliver([&](SRMCallback& cb) { cb.on_new_session(group_, session); });
}

void SRMReceiverImpl::save_packet(const SRMPacketHeader& h, std::span<const uint8_t> payload) {
  srm_trace("SRMReceiverImpl push packet ", h.sequence);
  if (packet_queue_.contains(h.sequence)) return;
  const uint64_t limit =
      hold_ ? kHoldQueueLimit : static_cast<uint64_t>(std::max<int32_t>(repair_window_, 0));
  // The window comes from the sender's PULSE; the receiver's own limits hold whatever it
  // says. A packet dropped here is asked for again by a later NAK.
  if (packet_queue_.size() > limit || packet_queue_.size() >= settings_.max_queue_packets ||
      queued_bytes_ + payload.size() > settings_.max_queue_bytes) {
    ++dropped_queue_full_;
    return;
  }
  early_nak_check();
  srm_trace("SRMReceiverImpl saving packet ", h.sequence);
  packet_queue_.emplace(h.sequence, std::vector<uint8_t>(payload.begin(), payload.end()));
  queued_bytes_ += payload.size();
  nak_to_ = packet_queue_.begin()->first;
}

void SRMReceiverImpl::use_queued_packets() {
  // Delivers the run that starts at next_seq, then drops what lies before it; the same
  // outcome as one ascending walk, without walking the queue once per delivery.
  for (auto it = packet_queue_.find(next_seq_); it != packet_queue_.end();
       it = packet_queue_.find(next_seq_)) {
    if (hold_) break;  // a callback held the stream again
    srm_trace("SRMReceiverImpl using queued packet ", it->first);
    ++next_seq_;  // from 0 too, as in on_data
    // Taken out before the call: a callback may move the position (set_position).
    std::vector<uint8_t> payload = take_queued(it);
    deliver_data(payload);
    nak_from_ = next_seq_;
    early_nak_sent_ = false;
    if (next_seq_ == 0) break;
  }
  for (auto it = packet_queue_.begin(); it != packet_queue_.end();) {
    auto here = it++;
    if (distance(here->first, next_seq_) < 0) take_queued(here);
  }
  if (!packet_queue_.empty()) {
    nak_to_ = packet_queue_.begin()->first;
    early_nak_check();
  } else {
    nak_to_ = 0;
  }
}

void SRMReceiverImpl::early_nak_check() {
  if (settings_.disable_early_nak || early_nak_sent_) return;
  if (packet_queue_.size() < early_nak_threshold_) return;
  srm_trace("early check for naks based on queue size at size ", early_nak_threshold_);
  send_nak();
  early_nak_sent_ = true;
}

void SRMReceiverImpl::send_nak() {
  if (suppress_nak_) {
    suppress_nak_ = false;
    ++naks_suppressed_;
    return;
  }
  uint32_t to = nak_to_;
  if (!packet_queue_.empty() && packet_queue_.begin()->first < to)
    to = packet_queue_.begin()->first;
  if (to == 0) return;
  const uint32_t from = std::max(nak_from_, next_seq_);
  if (from >= to) return;

  SRMPacketHeader h;
  h.group = alternate_group_;
  h.session = session_;
  h.source = own_address_;
  h.sequence = from;
  h.platform_tag = platform_tag_;
  VType::DynamicMemoryBuffer packet(1024);
  VType::MemorySink sink(&packet, false);
  write_srm_nak(sink, h, to);

  SRMNakSender& m = manager();
  VThread::ScopedLock l(m.send_lock());
  srm_trace("SRMReceiverImpl send NAK ", from, " ", to, " next packet ", next_seq_, " to ", group_);
  if (proxy_port_ == 0 || group_.is_multicast()) {
    m.send(packet, group_);
  } else {
    InetAddress relay = group_;
    relay.port = net_port(static_cast<uint16_t>(proxy_port_));
    m.send(packet, relay);
  }
  for (const InetAddress& p : proxies_) m.send(packet, p);
  ++nak_count_;
  ++naks_sent_;
}

void SRMReceiverImpl::on_pulse(const SRMPacketHeader& h, std::span<const uint8_t> payload) {
  uint32_t window = 0;
  const bool has_window = read_srm_word(payload, window);
  srm_trace("SRMReceiverImpl::on_pulse ", h.session, " ", h.sequence, " ",
            has_window ? static_cast<int32_t>(window) : repair_window_);
  // Another session's PULSE sets neither the window nor the NAK range.
  if (!take_up(h)) return;
  if (has_window) repair_window_ = static_cast<int32_t>(window);
  if (next_seq_ == 0) {
    next_seq_ = h.sequence;
  } else if (distance(h.sequence, next_seq_) > 0) {
    nak_from_ = next_seq_;
    nak_to_ = h.sequence;
  } else if (distance(next_seq_, h.sequence) > std::max(repair_window_, 0)) {
    // The sender is further behind than a late PULSE explains: the stream took packets
    // it never sent (forged ahead of it), and what is queued is no more its own.
    srm_trace("SRMReceiverImpl::on_pulse failure - position ahead of the sender");
    clear_queue();
    nak_count_ = 0;
    next_seq_ = 0;
    nak_from_ = 0;
    fail();
  }
}

bool SRMReceiverImpl::is_own_nak(const SRMPacketHeader& h, const InetAddress& sender) {
  if (h.source == own_address_) return true;
  // Where this machine's name gives no address of its own (own address 0), or the NAK
  // left by another interface, the source cannot tell; the send socket's port can. A
  // NAK of another receiver of this process counts as our own, which only costs a NAK.
  return sender.port == manager().send_port() &&
         (own_address_.address == 0 || sender.address == own_address_.address);
}

void SRMReceiverImpl::on_nak(const SRMPacketHeader& h, std::span<const uint8_t> payload,
                             const InetAddress& sender) {
  srm_trace("SRMReceiverImpl::on_nak ", h.session, " ", h.sequence);
  if (h.session != session_ || is_own_nak(h, sender)) return;
  uint32_t to = h.sequence + 1;
  read_srm_word(payload, to);
  if (h.sequence <= next_seq_ && next_seq_ < to) suppress_nak_ = true;
}

void SRMReceiverImpl::on_nav(const SRMPacketHeader& h) {
  srm_trace("SRMReceiverImpl::on_nav ", h.session, " ", h.sequence);
  if (h.session != session_) {
    srm_trace("SRMReceiverImpl::on_nav discarded because wrong session", h.session, " ",
              id_text(session_));
    return;
  }
  if (next_seq_ == 0) return;
  if (h.sequence < next_seq_) {
    srm_trace("SRMReceiverImpl::on_nav not relevant ", h.sequence, " ", next_seq_);
    return;
  }
  srm_trace("SRMReceiverImpl::on_nav:", " failure - data packet not available");
  nak_count_ = 0;
  // Given up before the callbacks are told, as in on_data.
  established_ = false;
  next_seq_ = 0;
  nak_from_ = 0;
  publish();
  fail();
}

void SRMReceiverImpl::on_tick() {
  send_nak();
  if (hold_) return;
  const VThread::Time now = VThread::now();
  const VThread::Time silence = now - last_heard_;
  if (silence > settings_.failure_delay || nak_count_ > settings_.max_nak_retries) {
    srm_trace("SRMReceiverImpl::on_tick failure - detects missing pulse ",
              VThread::format_duration(silence), " seconds late for ", group_);
    nak_count_ = 0;
    fail();
    last_heard_ = VThread::now();
  }
}

// --- handle -----------------------------------------------------------------------------

SRMReceiver::SRMReceiver(const InetAddress& group)
    : SRMReceiver(group, SRMTransport{}, SRMReceiverSettings::from_parameters()) {}

SRMReceiver::SRMReceiver(const InetAddress& group, SRMTransport transport,
                         SRMReceiverSettings settings)
    : impl_(std::make_unique<SRMReceiverImpl>(group, std::move(transport), settings)) {}

SRMReceiver::~SRMReceiver() { impl_->stop(); }

}  // namespace VIO
