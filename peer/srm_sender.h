// The peer's reliable multicast sender: the server side of the SRM protocol.
//
// An SRMSender publishes a stream of DATA packets to one group (io/srm/srm_packet.h):
//   - a session is named by a fresh Id; its DATA packets are numbered consecutively from
//     1 (0 is what a receiver uses for "position not known", so it never names a packet);
//     before the numbers would wrap the sender starts a new session;
//   - publish() frames a message as large-message fragments (32-bit total, 32-bit offset,
//     the bytes; io/srm/large_srm_receiver.h), splitting it when it does not fit one packet;
//     a message of length 0 is never sent;
//   - every pulse_interval, and at once when a session starts, a PULSE announces the next
//     sequence number and the repair window, `history`;
//   - the newest packet and the `history` before it are kept, so that a receiver that
//     takes a packet as far ahead as the window allows can be repaired up to it; a NAK
//     for a range the sender holds is answered by sending those packets to the group
//     again (a packet repaired less than kRepairGap ago is not sent twice), a NAK that
//     reaches before the oldest packet kept by a NAV naming the first packet asked for;
//   - new_session() starts over with a fresh Id, telling every receiver to resynchronise.
// Tests of receivers script the stream through a few switches and single sends: the
// periodic pulses and the answers to NAKs can be turned off, DATA packets can be kept
// without being sent (as if lost on the way) and then sent one by one in any order and
// as often as wanted, and a PULSE announcing any number or another receiver's NAK can
// be sent at will.
// Every datagram it sends and receives passes the fault shim (peer/fault_shim.h): the
// send socket ("<name>.send") and the socket that listens for NAKs ("<name>.naks").
//
// The database service publishes its transactions through this class; the "srm_sender"
// service of the peer (below) publishes a synthetic stream (peer/srm_test_stream.h).
//
// Thread safety: start() and stop() on one thread; the rest from any thread. A service
// thread started by start() answers NAKs and sends the pulses.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vornhalt/io/finder/id.h"
#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/srm/srm_packet.h"
#include "vornhalt/peer/fault_shim.h"
#include "vornhalt/peer/options.h"
#include "vornhalt/port/thread_annotations.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/time.h"

namespace VPeer {

inline constexpr OptionDef kSRMHistory{
    "srm_history", "4096",
    "packets kept for repairs before the newest (the announced repair window)"};
inline constexpr OptionDef kSRMPulseInterval{"srm_pulse_interval", "0.5",
                                             "seconds between PULSE packets"};
inline constexpr OptionDef kSRMPacketSize{
    "srm_packet_size", "1400", "largest DATA payload in bytes, fragment framing included"};
inline constexpr OptionDef kSRMPacketRate{"srm_packet_rate", "20000",
                                          "most DATA packets per second (0: unpaced)"};

struct SRMSenderConfig {
  VIO::InetAddress group;
  uint32_t history = 4096;
  VThread::Time pulse_interval = 500'000'000;
  uint32_t packet_size = 1400;  // at least kSRMFragmentHeaderSize + 1
  uint32_t packet_rate = 20000;

  // The values of the srm_history, srm_pulse_interval, srm_packet_size and
  // srm_packet_rate options (clamped to workable ranges); `group` is left to the caller.
  static SRMSenderConfig from_options(const Options& options);
  static std::vector<OptionDef> options();
};

class SRMSender {
 public:
  // A packet repaired less than this long ago is not sent again for another NAK (the
  // first transmission does not count: a NAK may come as soon as the gap is seen).
  static constexpr VThread::Time kRepairGap = 20'000'000;  // 20 ms

  struct Stats {
    uint64_t data = 0;  // DATA packets first sent
    uint64_t pulses = 0;
    uint64_t naks = 0;        // NAKs received for the current session
    uint64_t nak_starts = 0;  // distinct first sequence numbers among them (gaps asked for)
    uint64_t repairs = 0;     // DATA packets sent again
    uint64_t navs = 0;
    uint64_t sessions = 0;
    uint32_t last_nak_from = 0;  // the range of the last NAK received, as asked (0, 0: none)
    uint32_t last_nak_to = 0;
  };

  // `name` prefixes the fault streams of its two sockets.
  SRMSender(const SRMSenderConfig& config, const FaultSettings& faults, std::string_view name);
  ~SRMSender();
  SRMSender(const SRMSender&) = delete;
  SRMSender& operator=(const SRMSender&) = delete;

  // Binds both sockets, starts the first session and the service thread. False (with
  // nothing started) when a socket cannot be bound or joined.
  bool start() EXCLUDES(lock_);
  // Ends the service thread. Publishing afterwards still sends, but nothing answers NAKs.
  void stop();

  // Publishes one message as fragments; false for an empty message.
  bool publish(std::span<const uint8_t> message) EXCLUDES(lock_, pace_lock_);
  // Publishes one DATA packet carrying `payload` as it is, without framing; false when
  // it exceeds the packet size.
  bool publish_packet(std::span<const uint8_t> payload) EXCLUDES(lock_, pace_lock_);
  void new_session() EXCLUDES(lock_);

  // --- scripting, for tests of receivers ----------------------------------------------
  // Whether a PULSE goes out every pulse_interval (on at construction). The first PULSE
  // of a session goes out regardless.
  void set_pulsing(bool on) EXCLUDES(lock_);
  // Whether NAKs are answered with repairs or a NAV (on at construction); while off they
  // are only counted.
  void set_repairing(bool on) EXCLUDES(lock_);
  // While on, DATA packets are numbered and kept for repairs but not sent.
  void set_withholding(bool on) EXCLUDES(lock_);
  // Sends the kept DATA packet `sequence` as it was first built (a first transmission or
  // a duplicate; it does not count as a repair). False when it is not kept.
  bool send_kept(uint32_t sequence) EXCLUDES(lock_);
  // Sends a PULSE of the session announcing `next` as the next sequence number.
  void send_pulse(uint32_t next) EXCLUDES(lock_);
  // Sends a NAK of the session for `from` .. `to` - 1 to the group, as another receiver
  // would. Its source is the sender's own address; the sender does not answer it.
  void send_foreign_nak(uint32_t from, uint32_t to) EXCLUDES(lock_);

  VIO::Id session() const EXCLUDES(lock_);
  uint32_t next_sequence() const EXCLUDES(lock_);
  // Where a receiver continues from: the next sequence number (32-bit) and the session
  // (Id wire form), 26 bytes, as SRMReceiver::set_position reads them.
  std::vector<uint8_t> position() const EXCLUDES(lock_);
  Stats stats() const EXCLUDES(lock_);
  const VIO::InetAddress& group() const { return config_.group; }

 private:
  struct Sent {
    std::vector<uint8_t> datagram;
    VThread::Time last_repaired = 0;  // 0: never
  };

  void serve() EXCLUDES(lock_);
  void begin_session_locked() REQUIRES(lock_);
  void send_pulse_locked(uint32_t next) REQUIRES(lock_);
  void send_data_locked(std::span<const uint8_t> framing, std::span<const uint8_t> bytes)
      REQUIRES(lock_);
  void answer_nak_locked(uint32_t from, uint32_t to) REQUIRES(lock_);
  VIO::SRMPacketHeader header_locked(uint32_t sequence) const REQUIRES(lock_);
  // Waits until the pacing lets the next packet go.
  void pace() EXCLUDES(lock_, pace_lock_);

  const SRMSenderConfig config_;
  const VIO::SRMPlatformTag tag_;
  mutable VThread::Mutex lock_;
  ShimSocket send_socket_ GUARDED_BY(lock_);
  ShimSocket nak_socket_;  // the service thread's
  VIO::Id session_ GUARDED_BY(lock_);
  uint32_t next_seq_ GUARDED_BY(lock_) = 1;
  uint32_t oldest_seq_ GUARDED_BY(lock_) = 1;  // sequence number of history_.front()
  std::deque<Sent> history_ GUARDED_BY(lock_);
  std::set<uint32_t> nak_starts_ GUARDED_BY(lock_);
  VThread::Time next_pulse_ GUARDED_BY(lock_) = 0;
  Stats stats_ GUARDED_BY(lock_);
  VIO::InetAddress source_ GUARDED_BY(lock_);

  bool pulsing_ GUARDED_BY(lock_) = true;
  bool repairing_ GUARDED_BY(lock_) = true;
  bool withholding_ GUARDED_BY(lock_) = false;

  VThread::Mutex pace_lock_;
  VThread::Time next_send_ GUARDED_BY(pace_lock_) = 0;

  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace VPeer
