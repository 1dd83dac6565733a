// The seeded fault shim: every datagram the peer sends or receives passes through it.
//
// A ShimSocket is a UDPSocket whose send and receive paths may drop, duplicate, reorder
// or delay datagrams, each with its own percentage. The fate of each datagram is drawn
// from a pseudo-random stream seeded by the run's seed and the socket's name, one
// stream per direction, so a run can be replayed from its seed: the n-th datagram a
// socket sends (or receives) meets the same fate whatever the timing. With every
// percentage 0 the shim passes datagrams straight through.
//
// Fates, tested in this order for each datagram:
//   drop       the datagram is lost (a send still reports success, as a real loss would);
//   delay      it is held back for a time drawn between delay_ms / 2 and delay_ms;
//   reorder    it is held back until the next datagram on the same path has gone (or
//              delay_ms passes);
//   duplicate  (besides the above) a second copy follows the first.
// Held datagrams leave during the socket's later send and receive calls: a receive
// waits no longer than the first of them is due, sends it, and goes on waiting.
//
// Options (peer/options.h): fault_seed (0: the frame picks one and prints it),
// fault_drop, fault_duplicate, fault_reorder, fault_delay (percentages), fault_delay_ms.
//
// Thread safety: as UDPSocket, a ShimSocket belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/peer/options.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"

namespace VPeer {

inline constexpr OptionDef kFaultSeed{"fault_seed", "0",
                                      "seed of the fault shim (0: chosen at start and printed)"};
inline constexpr OptionDef kFaultDrop{"fault_drop", "0", "percentage of datagrams dropped"};
inline constexpr OptionDef kFaultDuplicate{"fault_duplicate", "0",
                                           "percentage of datagrams duplicated"};
inline constexpr OptionDef kFaultReorder{"fault_reorder", "0",
                                         "percentage of datagrams held until the next one"};
inline constexpr OptionDef kFaultDelay{"fault_delay", "0", "percentage of datagrams delayed"};
inline constexpr OptionDef kFaultDelayMs{"fault_delay_ms", "50",
                                         "longest delay (and reorder hold) in milliseconds"};

struct FaultSettings {
  uint64_t seed = 0;
  int32_t drop_percent = 0;
  int32_t duplicate_percent = 0;
  int32_t reorder_percent = 0;
  int32_t delay_percent = 0;
  int32_t delay_ms = 50;

  // Percentages are clamped to 0..100, the delay to 1 ms .. 60 s.
  static FaultSettings from_options(const Options& options);
  static std::vector<OptionDef> options();

  bool any() const {
    return drop_percent > 0 || duplicate_percent > 0 || reorder_percent > 0 || delay_percent > 0;
  }
  // "seed S: drop D% duplicate U% reorder R% delay Y% (up to M ms)".
  std::string describe() const;
};

// The fates of the datagrams of one path, in order.
class FaultPlan {
 public:
  struct Fate {
    bool drop = false;
    bool duplicate = false;
    bool reorder = false;
    VThread::Time delay = 0;  // 0: not delayed
  };

  FaultPlan(const FaultSettings& settings, std::string_view stream);
  Fate next();

 private:
  uint64_t draw();
  bool roll(int32_t percent);

  const FaultSettings settings_;
  uint64_t state_;
};

class ShimSocket {
 public:
  // `name` tells the fault streams of different sockets apart; give each socket of a
  // run its own (e.g. "collector.monitor").
  ShimSocket(const FaultSettings& settings, std::string_view name, int ttl = 16);
  ShimSocket(const ShimSocket&) = delete;
  ShimSocket& operator=(const ShimSocket&) = delete;

  // The socket itself, for what the shim does not wrap (options, error, local_address).
  VIO::UDPSocket& socket() { return socket_; }

  // The socket's deferred error code (that of its last send or receive).
  int32_t error() const { return socket_.error(); }

  bool bind(uint16_t port) { return socket_.bind(port); }
  bool join(const VIO::InetAddress& group) { return socket_.join(group); }

  // As UDPSocket::send; a dropped or held datagram counts as sent.
  bool send(const VType::MemoryBuffer& data, const VIO::InetAddress& to);
  bool send(const VType::MemoryBuffer& first, const VType::MemoryBuffer& second,
            const VIO::InetAddress& to);

  // As UDPSocket::receive (deadline absolute, 0 waits for ever). Also sends the held
  // datagrams that fall due meanwhile.
  bool receive(VType::MemoryBuffer& buffer, VIO::InetAddress& from, VThread::Time deadline);

  // Sends the held outgoing datagrams that are due.
  void flush();
  // True when no datagram is held in either direction.
  bool idle() const { return outgoing_.empty() && incoming_.empty(); }

 private:
  struct Held {
    std::vector<uint8_t> bytes;
    VIO::InetAddress peer;  // destination (outgoing) or sender (incoming)
    VThread::Time due;
    bool after_next;  // reordered: goes as soon as the next datagram has gone
  };

  bool send_bytes(std::vector<uint8_t> bytes, const VIO::InetAddress& to);
  bool transmit(const std::vector<uint8_t>& bytes, const VIO::InetAddress& to);
  void release_after_next(std::deque<Held>& queue, VThread::Time now);
  VThread::Time first_due() const;
  bool take_ready(VType::MemoryBuffer& buffer, VIO::InetAddress& from, VThread::Time now);

  const FaultSettings settings_;
  const bool active_;
  VIO::UDPSocket socket_;
  FaultPlan send_plan_;
  FaultPlan receive_plan_;
  std::deque<Held> outgoing_;
  std::deque<Held> incoming_;
  VType::DynamicMemoryBuffer scratch_{2048};
};

}  // namespace VPeer
