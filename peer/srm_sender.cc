/*
 * Publishes numbered packets to a multicast group, keeps the latest ones and sends them again when
 * receivers ask. Publishing runs on the caller's thread: it waits for its turn, then under the
 * lock builds, sends and stores a packet. A second thread, run between start and stop, takes NAKs,
 * answers from the stored packets and sends the periodic pulses. Both share the session id,
 * sequence numbers, history and counters under one lock, which functions ending in _locked expect
 * to be held. The service at the end drives a sender with a synthetic stream set by options.
 */
#include "vornhalt/peer/srm_sender.h"

#include <algorithm>
#include <utility>

#include "vornhalt/peer/service.h"
#include "vornhalt/peer/srm_test_stream.h"
#include "vornhalt/type/byte_order.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VPeer {

namespace {

// How long the service thread waits for a NAK at most, so that pulses and held
// datagrams leave on time and a stop is seen promptly.
constexpr VThread::Time kServeWait = 10'000'000;  // 10 ms

std::vector<uint8_t> bytes_of(const VType::MemoryBuffer& b) {
  return {b.data(), b.data() + b.length()};
}

}  // namespace

// Out-of-range values are pulled to the nearest bound, not refused. The packet size stays at least
// one byte above the fragment header, which publish() needs to make progress. The group is not
// read here; the caller sets it before building a sender.
SRMSenderConfig SRMSenderConfig::from_options(const Options& o) {
  SRMSenderConfig c;
  c.history = static_cast<uint32_t>(std::clamp(o.integer(kSRMHistory), 1, 1 << 24));
  c.pulse_interval = VThread::from_seconds(std::clamp(o.number(kSRMPulseInterval), 0.001, 3600.0));
  c.packet_size = static_cast<uint32_t>(
      std::clamp(o.integer(kSRMPacketSize), static_cast<int32_t>(VIO::kSRMFragmentHeaderSize) + 1,
                 65000 - static_cast<int32_t>(VIO::kSRMHeaderSize)));
  c.packet_rate = static_cast<uint32_t>(std::max(o.integer(kSRMPacketRate), 0));
  return c;
}

std::vector<OptionDef> SRMSenderConfig::options() {
  return {kSRMHistory, kSRMPulseInterval, kSRMPacketSize, kSRMPacketRate};
}

SRMSender::SRMSender(const SRMSenderConfig& config, const FaultSettings& faults,
                     std::string_view name)
    : config_(config),
      tag_(VIO::srm_platform_tag()),
      send_socket_(faults, std::string(name) + ".send"),
      nak_socket_(faults, std::string(name) + ".naks") {}

SRMSender::~SRMSender() { stop(); }

bool SRMSender::start() {
  {
    VThread::ScopedLock l(lock_);
    if (!send_socket_.bind(0) || !nak_socket_.join(config_.group)) return false;
    // Known only after the bind. Headers carry this address, so it is set before
    // begin_session_locked() sends the first pulse.
    source_ = send_socket_.socket().local_address();
    begin_session_locked();
  }
  // Cleared before the thread starts, or after an earlier stop serve() would leave its loop at
  // once.
  stopping_ = false;
  thread_ = std::thread([this] { serve(); });
  return true;
}

// May be called again, or without a successful start: a thread is joined only if there is one.
// serve() sees the flag once its current wait of at most 10 ms ends.
void SRMSender::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

VIO::SRMPacketHeader SRMSender::header_locked(uint32_t sequence) const {
  VIO::SRMPacketHeader h;
  h.group = config_.group;
  h.session = session_;
  h.source = source_;
  h.sequence = sequence;
  h.platform_tag = tag_;
  return h;
}

// Numbers restart at 1 with an empty history, which keeps the rule that history_[i] holds packet
// oldest_seq_ + i. The NAK counts start over with the session, while the other totals run on. The
// closing pulse announces the session before its first data.
void SRMSender::begin_session_locked() {
  session_ = VIO::Id::unique();
  next_seq_ = 1;
  oldest_seq_ = 1;
  history_.clear();
  stats_.naks = 0;
  stats_.nak_starts = 0;
  nak_starts_.clear();
  ++stats_.sessions;
  send_pulse_locked(next_seq_);
}

void SRMSender::new_session() {
  VThread::ScopedLock l(lock_);
  begin_session_locked();
}

void SRMSender::send_pulse_locked(uint32_t next) {
  VType::DynamicMemoryBuffer b(VIO::kSRMHeaderSize + 4);
  VType::MemorySink sink(&b, false);
  VIO::write_srm_pulse(sink, header_locked(next), static_cast<int32_t>(config_.history));
  send_socket_.send(b, config_.group);
  ++stats_.pulses;
  next_pulse_ = VThread::now() + config_.pulse_interval;
}

// Each call reserves a slot one step after the last, and sleeps only if that slot is a millisecond
// or more away. At 2000 packets a second the step is 0.5 ms: after idling, four calls at one
// instant get slots at -0.5, 0, 0.5 and 1 ms from now, and only the fourth sleeps.
void SRMSender::pace() {
  if (config_.packet_rate == 0) return;
  const VThread::Time step = 1'000'000'000 / config_.packet_rate;
  VThread::Time wait;
  {
    VThread::ScopedLock l(pace_lock_);
    const VThread::Time now = VThread::now();
    // Idle time is not saved up beyond a millisecond's burst.
    next_send_ = std::max(next_send_, now - 1'000'000) + step;
    wait = next_send_ - now;
  }
  if (wait >= 1'000'000) VThread::sleep(wait);
}

void SRMSender::send_data_locked(std::span<const uint8_t> framing, std::span<const uint8_t> bytes) {
  // The last number of a session is never used, so that the numbers do not wrap to 0.
  if (next_seq_ == UINT32_MAX) begin_session_locked();
  VType::DynamicMemoryBuffer b(
      static_cast<uint32_t>(VIO::kSRMHeaderSize + framing.size() + bytes.size()));
  VType::MemorySink sink(&b, false);
  VIO::SRMPacketHeader h = header_locked(next_seq_);
  h.type = static_cast<int8_t>(VIO::SRMPacketType::data);
  VIO::write_srm_header(sink, h);
  sink.put_bytes(static_cast<uint32_t>(framing.size()), framing.data());
  sink.put_bytes(static_cast<uint32_t>(bytes.size()), bytes.data());
  // A withheld packet still takes its number and enters the history, so receivers see a gap that a
  // NAK can fill.
  if (!withholding_) send_socket_.send(b, config_.group);
  history_.push_back({bytes_of(b), 0});
  ++next_seq_;
  // The newest packet and the `history` before it: a receiver takes a packet as far as
  // the announced window ahead of where it is, and all it then misses is held.
  while (history_.size() > uint64_t{config_.history} + 1) {
    // With a history of 2, sending packet 4 makes four entries: packet 1 goes, oldest_seq_ becomes
    // 2, and packets 2 to 4 remain. Both must change together to keep the index rule.
    history_.pop_front();
    ++oldest_seq_;
  }
  ++stats_.data;
}

bool SRMSender::publish(std::span<const uint8_t> message) {
  if (message.empty() || message.size() > UINT32_MAX) return false;
  const auto total = static_cast<uint32_t>(message.size());
  // Each fragment carries the whole length and its own offset. With room for 1000 bytes, a message
  // of 2500 goes as offsets 0, 1000 and 2000, the last holding 500 bytes.
  const uint32_t room = config_.packet_size - VIO::kSRMFragmentHeaderSize;
  for (uint32_t offset = 0; offset < total;) {
    const uint32_t n = std::min(room, total - offset);
    uint8_t framing[VIO::kSRMFragmentHeaderSize];
    VType::store_big_endian(framing, total);
    VType::store_big_endian(framing + 4, offset);
    // Paced before the lock is taken, so that serve() can answer NAKs while this thread sleeps.
    pace();
    VThread::ScopedLock l(lock_);
    send_data_locked(framing, message.subspan(offset, n));
    offset += n;
  }
  return true;
}

bool SRMSender::publish_packet(std::span<const uint8_t> payload) {
  if (payload.size() > config_.packet_size) return false;
  pace();
  VThread::ScopedLock l(lock_);
  send_data_locked({}, payload);
  return true;
}

// The range excludes its end. With packets 5 to 9 held, a NAK from 7 to 20 is cut to end at 10 and
// repairs 7, 8 and 9; one starting at 3 gets a NAV for 3 and no repairs, even of packets still
// held. Counting comes first, so the statistics include requests left unanswered.
void SRMSender::answer_nak_locked(uint32_t from, uint32_t to) {
  ++stats_.naks;
  if (nak_starts_.insert(from).second) ++stats_.nak_starts;
  stats_.last_nak_from = from;
  stats_.last_nak_to = to;
  if (!repairing_) return;
  to = std::min(to, next_seq_);
  if (from >= to) return;
  if (from < oldest_seq_) {
    // The start of the range is gone: the receiver cannot go on from where it is.
    VType::DynamicMemoryBuffer b(VIO::kSRMHeaderSize);
    VType::MemorySink sink(&b, false);
    VIO::write_srm_nav(sink, header_locked(from));
    send_socket_.send(b, config_.group);
    ++stats_.navs;
    return;
  }
  const VThread::Time now = VThread::now();
  for (uint32_t seq = from; seq < to; ++seq) {
    Sent& s = history_[seq - oldest_seq_];
    // Zero marks a packet never repaired, so a first request is not held back. Later ones within
    // the gap are skipped, which lets one repair serve several receivers asking together.
    if (s.last_repaired != 0 && now - s.last_repaired < kRepairGap) continue;
    VType::ExternalMemoryBuffer b(static_cast<uint32_t>(s.datagram.size()), s.datagram.data(),
                                  static_cast<uint32_t>(s.datagram.size()), false);
    send_socket_.send(b, config_.group);
    s.last_repaired = now;
    ++stats_.repairs;
  }
}

void SRMSender::serve() {
  VType::DynamicMemoryBuffer buffer(2048);
  VIO::InetAddress from;
  while (!stopping_.load()) {
    VThread::Time deadline = VThread::now() + kServeWait;
    {
      VThread::ScopedLock l(lock_);
      // Wakes early when a pulse is due. The lock is released before receiving, so the wait does
      // not hold up publishers.
      deadline = std::min(deadline, next_pulse_);
    }
    const bool got = nak_socket_.receive(buffer, from, deadline);
    VThread::ScopedLock l(lock_);
    if (got) {
      VType::MemorySource source(&buffer, false);
      VIO::SRMPacketHeader h;
      // The session names the stream; the group field carries the receiver's alternate
      // group, which may differ from ours.
      if (VIO::read_srm_header(source, h) && h.version == VIO::kSRMVersion &&
          h.kind() == VIO::SRMPacketType::nak && h.platform_tag == tag_ && h.session == session_ &&
          h.source != source_) {
        uint32_t to = h.sequence + 1;  // a NAK without its end asks for one packet
        source.get_uint32(to);
        answer_nak_locked(h.sequence, to);
      }
    }
    const VThread::Time now = VThread::now();
    if (now >= next_pulse_) {
      if (pulsing_) {
        send_pulse_locked(next_seq_);
      } else {
        // The due time moves on even while pulses are off; left in the past, it would end each
        // receive at once and make the loop spin.
        next_pulse_ = now + config_.pulse_interval;
      }
    }
    send_socket_.flush();
  }
}

void SRMSender::set_pulsing(bool on) {
  VThread::ScopedLock l(lock_);
  pulsing_ = on;
}

void SRMSender::set_repairing(bool on) {
  VThread::ScopedLock l(lock_);
  repairing_ = on;
}

void SRMSender::set_withholding(bool on) {
  VThread::ScopedLock l(lock_);
  withholding_ = on;
}

// Sends a stored packet again without a NAK, whatever the withholding and repair switches say, and
// leaves the counters alone. Returns false if the number has left the history or is not yet used.
bool SRMSender::send_kept(uint32_t sequence) {
  VThread::ScopedLock l(lock_);
  if (sequence < oldest_seq_ || sequence >= next_seq_) return false;
  std::vector<uint8_t>& d = history_[sequence - oldest_seq_].datagram;
  VType::ExternalMemoryBuffer b(static_cast<uint32_t>(d.size()), d.data(),
                                static_cast<uint32_t>(d.size()), false);
  send_socket_.send(b, config_.group);
  return true;
}

void SRMSender::send_pulse(uint32_t next) {
  VThread::ScopedLock l(lock_);
  send_pulse_locked(next);
}

// The header carries this sender's own source address, so serve() passes over the NAK if the group
// delivers it back.
void SRMSender::send_foreign_nak(uint32_t from, uint32_t to) {
  VThread::ScopedLock l(lock_);
  VType::DynamicMemoryBuffer b(VIO::kSRMHeaderSize + 4);
  VType::MemorySink sink(&b, false);
  VIO::write_srm_nak(sink, header_locked(from), to);
  send_socket_.send(b, config_.group);
}

VIO::Id SRMSender::session() const {
  VThread::ScopedLock l(lock_);
  return session_;
}

uint32_t SRMSender::next_sequence() const {
  VThread::ScopedLock l(lock_);
  return next_seq_;
}

std::vector<uint8_t> SRMSender::position() const {
  VType::DynamicMemoryBuffer b(32);
  VType::MemorySink sink(&b, false);
  {
    // Number and session are read under one lock, so the pair belongs to the same moment even if a
    // new session begins meanwhile.
    VThread::ScopedLock l(lock_);
    sink.put_uint32(next_seq_);
    session_.serialise(sink);
  }
  return bytes_of(b);
}

SRMSender::Stats SRMSender::stats() const {
  VThread::ScopedLock l(lock_);
  return stats_;
}

}  // namespace VPeer

// --- the "srm_sender" service: a synthetic stream from the command line ----------------

namespace VPeer {

namespace {

constexpr OptionDef kGroup{"srm_group", "239.195.77.1", "group the test stream is published to"};
constexpr OptionDef kPort{"srm_port", "49990", "port of the test stream's group"};
constexpr OptionDef kMessages{"srm_test_messages", "0",
                              "messages of the synthetic stream (0: pulses only)"};
constexpr OptionDef kMinSize{"srm_test_min_size", "1", "smallest test message in bytes"};
constexpr OptionDef kMaxSize{"srm_test_max_size", "204800", "largest test message in bytes"};
constexpr OptionDef kRate{"srm_test_rate", "0", "test messages per second (0: as paced)"};
constexpr OptionDef kSeed{"srm_test_seed", "1", "seed of the test messages' sizes and bytes"};
constexpr OptionDef kStartDelay{"srm_test_start_delay", "1.0",
                                "seconds of pulses before the first test message"};
constexpr OptionDef kNewSessionAfter{"srm_test_new_session_after", "0",
                                     "start a new session after this many messages (0: never)"};

// Sleeps up to d, in short steps so that a stop is seen; false when stopping.
bool wait(PeerContext& ctx, VThread::Time d) {
  const VThread::Time end = VThread::now() + d;
  while (!ctx.stopping()) {
    const VThread::Time left = end - VThread::now();
    if (left <= 0) return true;
    VThread::sleep(std::min<VThread::Time>(left, 50'000'000));
  }
  return false;
}

std::string stats_text(const SRMSender::Stats& s) {
  return "data " + std::to_string(s.data) + " repairs " + std::to_string(s.repairs) + " naks " +
         std::to_string(s.naks) + " navs " + std::to_string(s.navs) + " pulses " +
         std::to_string(s.pulses) + " sessions " + std::to_string(s.sessions);
}

int run_srm_sender(PeerContext& ctx) {
  const Options& o = ctx.options();
  SRMSenderConfig config = SRMSenderConfig::from_options(o);
  const int32_t port = o.integer(kPort);
  // Checked before the cast below: 65536 would become port 0 in 16 bits.
  if (port <= 0 || port > 65535) {
    ctx.diagnostic("srm_sender: bad srm_port " + o.text(kPort));
    return 2;
  }
  config.group = VIO::InetAddress(o.text(kGroup), static_cast<uint16_t>(port));
  SRMSender sender(config, ctx.faults(), "srm_sender");
  if (!sender.start()) {
    ctx.diagnostic("srm_sender: cannot publish to " + o.text(kGroup) + ":" + o.text(kPort));
    return 1;
  }
  ctx.print("srm_sender: group " + o.text(kGroup) + ":" + o.text(kPort) + " session " +
            VIO::id_text(sender.session()));
  ctx.ready();

  SRMTestStream stream;
  stream.seed = static_cast<uint64_t>(o.integer(kSeed));
  stream.min_size = static_cast<uint32_t>(std::max(o.integer(kMinSize), 1));
  stream.max_size = static_cast<uint32_t>(std::max(o.integer(kMaxSize), 1));
  const int32_t messages = std::max(o.integer(kMessages), 0);
  const double rate = o.number(kRate);
  const int32_t new_session_after = std::max(o.integer(kNewSessionAfter), 0);

  if (messages > 0 && wait(ctx, VThread::from_seconds(o.number(kStartDelay)))) {
    const VThread::Time step = rate > 0 ? VThread::from_seconds(1.0 / rate) : 0;
    VThread::Time next = VThread::now();
    for (int32_t i = 0; i < messages && !ctx.stopping(); ++i) {
      // Messages count from 0, so with 100 the messages 0 to 99 go out in the first session and
      // message 100 opens the second.
      if (new_session_after > 0 && i == new_session_after) {
        sender.new_session();
        ctx.print("srm_sender: new session " + VIO::id_text(sender.session()) + " at message " +
                  std::to_string(i));
      }
      sender.publish(stream.message(static_cast<uint64_t>(i)));
      if (step > 0) {
        // The due time moves by whole steps, so time spent publishing does not add up. At 20
        // messages a second, a publish of 20 ms leaves a wait of 30 ms; a late stream does not
        // wait until it has caught up.
        next += step;
        if (!wait(ctx, next - VThread::now())) break;
      }
    }
    ctx.print("srm_sender: published " + std::to_string(messages) + " messages");
  }
  // Repairs go on until the peer stops.
  while (!ctx.stopping()) VThread::sleep(50'000'000);
  // Joins the service thread first, so the counts printed next are final.
  sender.stop();
  ctx.print("srm_sender: " + stats_text(sender.stats()));
  return 0;
}

std::vector<OptionDef> service_options() {
  std::vector<OptionDef> o = {kGroup, kPort};
  for (const OptionDef& s : SRMSenderConfig::options()) o.push_back(s);
  for (const OptionDef& s :
       {kMessages, kMinSize, kMaxSize, kRate, kSeed, kStartDelay, kNewSessionAfter})
    o.push_back(s);
  return o;
}

const ServiceRegistration registration{
    {"srm_sender", "publishes a synthetic reliable multicast stream and repairs it",
     service_options(), &run_srm_sender}};

}  // namespace

}  // namespace VPeer
