/*
 * Injects repeatable network faults into datagrams on their way through a socket. Settings read
 * from the options give each direction of a ShimSocket its own FaultPlan, a seeded generator that
 * decides one Fate per datagram. Depending on that fate a datagram is lost, passed on, doubled, or
 * parked in the outgoing or incoming queue with a due time. There is no timer here: parked
 * datagrams move when a send or receive call looks at the queues, so the caller has to keep
 * calling. With no fault configured, calls go straight to the real socket.
 */
#include "vornhalt/peer/fault_shim.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace VPeer {
namespace {

// One millisecond in VThread::Time units, which are therefore nanoseconds.
constexpr VThread::Time kMs = 1000000;

uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t name_hash(std::string_view name) {
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}

std::vector<uint8_t> copy_of(const VType::MemoryBuffer& b) {
  return std::vector<uint8_t>(b.data(), b.data() + b.length());
}

}  // namespace

// Base 0 lets the seed be decimal, 0x hexadecimal or, with a leading 0, octal; text that is no
// number gives seed 0. Out-of-range values are clamped, not refused: a drop of 150 becomes 100.
FaultSettings FaultSettings::from_options(const Options& options) {
  FaultSettings s;
  s.seed = std::strtoull(options.text(kFaultSeed).c_str(), nullptr, 0);
  auto percent = [&](const OptionDef& o) { return std::clamp(options.integer(o), 0, 100); };
  s.drop_percent = percent(kFaultDrop);
  s.duplicate_percent = percent(kFaultDuplicate);
  s.reorder_percent = percent(kFaultReorder);
  s.delay_percent = percent(kFaultDelay);
  s.delay_ms = std::clamp(options.integer(kFaultDelayMs), 1, 60000);
  return s;
}

std::vector<OptionDef> FaultSettings::options() {
  return {kFaultSeed, kFaultDrop, kFaultDuplicate, kFaultReorder, kFaultDelay, kFaultDelayMs};
}

std::string FaultSettings::describe() const {
  return "seed " + std::to_string(seed) + ": drop " + std::to_string(drop_percent) +
         "% duplicate " + std::to_string(duplicate_percent) + "% reorder " +
         std::to_string(reorder_percent) + "% delay " + std::to_string(delay_percent) +
         "% (up to " + std::to_string(delay_ms) + " ms)";
}

// Mixing the name into the seed gives streams of one seed different sequences, while the same seed
// and name repeat the same fates.
FaultPlan::FaultPlan(const FaultSettings& settings, std::string_view stream)
    : settings_(settings), state_(settings.seed ^ name_hash(stream)) {}

uint64_t FaultPlan::draw() { return splitmix(state_); }

// Takes a draw even at 0 percent. The remainder is 0 to 99, so 0 never hits and 100 always does.
bool FaultPlan::roll(int32_t percent) {
  return draw() % 100 < static_cast<uint64_t>(std::max(percent, 0));
}

// Every datagram takes the same five draws whatever its fate, so that the stream stays
// aligned with the datagram count.
FaultPlan::Fate FaultPlan::next() {
  const bool drop = roll(settings_.drop_percent);
  const bool delay = roll(settings_.delay_percent);
  const bool reorder = roll(settings_.reorder_percent);
  const bool duplicate = roll(settings_.duplicate_percent);
  const uint64_t amount = draw();
  Fate fate;
  // Drop overrides the other faults, and delay overrides reorder; duplicate combines with either
  // of those two.
  if (drop) {
    fate.drop = true;
    return fate;
  }
  if (delay) {
    // The delay falls between half the longest and the longest: for 5 ms, 2 + amount % 4 gives 2
    // to 5 ms. For 1 ms the half is 0, so the result is raised to 1, because a delay of 0 means
    // none.
    const int64_t longest = std::max(settings_.delay_ms, 1);
    const int64_t shortest = longest / 2;
    const int64_t ms =
        shortest + static_cast<int64_t>(amount % static_cast<uint64_t>(longest - shortest + 1));
    fate.delay = std::max<int64_t>(ms, 1) * kMs;
  } else if (reorder) {
    fate.reorder = true;
  }
  fate.duplicate = duplicate;
  return fate;
}

// Separate plans keep the number of datagrams sent from shifting the fates of those received.
ShimSocket::ShimSocket(const FaultSettings& settings, std::string_view name, int ttl)
    : settings_(settings),
      active_(settings.any()),
      socket_(ttl),
      send_plan_(settings, std::string(name) + ".send"),
      receive_plan_(settings, std::string(name) + ".receive") {}

bool ShimSocket::send(const VType::MemoryBuffer& data, const VIO::InetAddress& to) {
  if (!active_) return socket_.send(data, to);
  return send_bytes(copy_of(data), to);
}

bool ShimSocket::send(const VType::MemoryBuffer& first, const VType::MemoryBuffer& second,
                      const VIO::InetAddress& to) {
  if (!active_) return socket_.send(first, second, to);
  // Joined first, so that both parts share one fate and leave as one datagram.
  std::vector<uint8_t> bytes = copy_of(first);
  bytes.insert(bytes.end(), second.data(), second.data() + second.length());
  return send_bytes(std::move(bytes), to);
}

bool ShimSocket::transmit(const std::vector<uint8_t>& bytes, const VIO::InetAddress& to) {
  // The socket only reads the bytes.
  VType::ExternalMemoryBuffer view(static_cast<uint32_t>(bytes.size()),
                                   const_cast<uint8_t*>(bytes.data()),
                                   static_cast<uint32_t>(bytes.size()), false);
  return socket_.send(view, to);
}

bool ShimSocket::send_bytes(std::vector<uint8_t> bytes, const VIO::InetAddress& to) {
  flush();
  const FaultPlan::Fate fate = send_plan_.next();
  // Reports success, as a sender is not told of a loss in the network.
  if (fate.drop) return true;
  const VThread::Time now = VThread::now();
  if (fate.delay != 0 || fate.reorder) {
    // A reordered datagram waits for the next one that passes directly; delay_ms is the limit if
    // none comes.
    const VThread::Time due = now + (fate.delay != 0 ? fate.delay : settings_.delay_ms * kMs);
    if (fate.duplicate) outgoing_.push_back({bytes, to, due, fate.reorder});
    outgoing_.push_back({std::move(bytes), to, due, fate.reorder});
    return true;
  }
  const bool ok = transmit(bytes, to);
  if (fate.duplicate) transmit(bytes, to);
  // Runs after the transmission so that held datagrams follow this one: with A and B held for
  // reordering, sending C puts C, A, B on the wire.
  release_after_next(outgoing_, now);
  flush();
  return ok;
}

void ShimSocket::release_after_next(std::deque<Held>& queue, VThread::Time now) {
  for (Held& h : queue) {
    if (h.after_next) {
      h.after_next = false;
      h.due = now;
    }
  }
}

void ShimSocket::flush() {
  if (outgoing_.empty()) return;
  const VThread::Time now = VThread::now();
  for (auto it = outgoing_.begin(); it != outgoing_.end();) {
    if (it->due <= now) {
      transmit(it->bytes, it->peer);
      it = outgoing_.erase(it);
    } else {
      ++it;
    }
  }
}

// Returns 0 when nothing is held. Outgoing datagrams count too, so that a blocked receive wakes in
// time to send them.
VThread::Time ShimSocket::first_due() const {
  VThread::Time first = 0;
  for (const auto* q : {&outgoing_, &incoming_}) {
    for (const Held& h : *q) {
      if (first == 0 || h.due < first) first = h.due;
    }
  }
  return first;
}

bool ShimSocket::take_ready(VType::MemoryBuffer& buffer, VIO::InetAddress& from,
                            VThread::Time now) {
  for (auto it = incoming_.begin(); it != incoming_.end(); ++it) {
    if (it->due > now) continue;
    const auto n = static_cast<uint32_t>(it->bytes.size());
    buffer.set_length(0);
    if (!buffer.reserve(n)) return false;
    if (n > 0) std::memcpy(buffer.data(), it->bytes.data(), n);
    buffer.set_length(n);
    from = it->peer;
    incoming_.erase(it);
    return true;
  }
  return false;
}

bool ShimSocket::receive(VType::MemoryBuffer& buffer, VIO::InetAddress& from,
                         VThread::Time deadline) {
  if (!active_) return socket_.receive(buffer, from, deadline);
  bool polled = false;
  for (;;) {
    flush();
    VThread::Time now = VThread::now();
    if (take_ready(buffer, from, now)) return true;
    // A deadline of 0 means no limit. Requiring one poll lets a call whose deadline has already
    // passed still pick up a waiting datagram.
    if (deadline != 0 && now >= deadline && polled) return false;
    VThread::Time wait = deadline;
    const VThread::Time due = first_due();
    if (due != 0 && (wait == 0 || due < wait)) wait = std::max(due, now);
    polled = true;
    VIO::InetAddress sender;
    if (!socket_.receive(scratch_, sender, wait)) {
      // Without an error the wait merely ran out, perhaps for a held datagram, so the loop looks
      // at the queues and the deadline again.
      if (socket_.error() != 0) return false;
      continue;
    }
    const FaultPlan::Fate fate = receive_plan_.next();
    if (fate.drop) continue;
    now = VThread::now();
    if (fate.delay != 0 || fate.reorder) {
      const VThread::Time held_until =
          now + (fate.delay != 0 ? fate.delay : settings_.delay_ms * kMs);
      if (fate.duplicate)
        incoming_.push_back({copy_of(scratch_), sender, held_until, fate.reorder});
      incoming_.push_back({copy_of(scratch_), sender, held_until, fate.reorder});
      continue;
    }
    // At the front, the copy is the next datagram returned, ahead of the reordered ones released
    // below.
    if (fate.duplicate) incoming_.push_front({copy_of(scratch_), sender, now, false});
    release_after_next(incoming_, now);
    const uint32_t n = scratch_.length();
    buffer.set_length(0);
    if (!buffer.reserve(n)) return false;
    if (n > 0) std::memcpy(buffer.data(), scratch_.data(), n);
    buffer.set_length(n);
    from = sender;
    return true;
  }
}

}  // namespace VPeer
