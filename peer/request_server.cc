/*
 * Runs the server end of a datagram request protocol on one thread: run_until sends the response
 * parts that are due, waits for a datagram and sweeps old invocations. A datagram is matched to an
 * Invocation by id and client address. Once the request parts are whole, complete runs the handler
 * and queues the response, which pace sends at the configured rate. The map, the queue and the
 * counters are used under lock_, while silence, backoff and moves are atomics that other threads
 * may set and the loop picks up. bind has to come first, since opening the socket leaves port() at
 * 0.
 */
#include "vornhalt/peer/request_server.h"

#include <algorithm>
#include <utility>

#include "vornhalt/io/rpc/invoke_base.h"
#include "vornhalt/port/udp.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VPeer {
namespace {

// Part-list entries that fit one datagram after the header.
constexpr uint32_t kListRoom =
    (port::kMaxDatagramSize - VIO::MessageHeader::kWireSize - VIO::part_list_size(0)) / 4;
// How far the pace may fall behind before it starts again from now (no bursts after a
// pause).
constexpr VThread::Time kPaceSlack = 2'000'000;
// How often forgotten invocations are swept.
constexpr VThread::Time kSweepInterval = 100'000'000;

// Takes the request's part count from the first datagram that names it.
bool adopt_count(int32_t count, bool oneway, uint32_t max_bytes, int32_t& known, bool& inv_oneway,
                 VIO::PartSet& missing) {
  // The first accepted count is binding, and later datagrams must repeat it. The + 1 in the limit
  // admits an empty request's single part even when max_bytes is 0, and the 64-bit sum cannot
  // wrap.
  if (known != 0) return count == known;
  // Every part but an empty request's only one carries at least a byte.
  if (count < 1 || static_cast<uint64_t>(count) > uint64_t{max_bytes} + 1) return false;
  known = count;
  inv_oneway = oneway;
  missing = VIO::PartSet::first_n(static_cast<uint32_t>(count));
  return true;
}

}  // namespace

// complete and finished are set but never reset. complete is what keeps the handler from running
// again for as long as the entry is remembered.
struct RequestServer::Invocation {
  bool oneway = false;
  int32_t request_count = 0;  // 0 until the first datagram names it
  VIO::PartSet missing;       // request parts still to come
  std::map<uint32_t, std::vector<uint8_t>> parts;
  uint64_t request_bytes = 0;
  bool complete = false;  // the handler has run
  bool backoff = false;   // the handler answered BACKOFF
  std::vector<uint8_t> response;
  uint32_t response_parts = 0;
  // queue_ may hold stale or repeated entries for a part. pace sends only those whose index is
  // still in this set, so clearing it cancels them without searching queue_.
  VIO::PartSet queued;     // response parts waiting in the pace queue
  uint32_t parts_out = 0;  // response parts sent, resends included
  bool recounted = false;
  bool finished = false;
  VThread::Time last_activity = 0;
  VThread::Time finished_at = 0;
};

// Negative options become 0 before the casts, since -1 would otherwise turn into 4294967295. The
// rate and the part size stay at 1 or more because both are divisors later, and a part is capped
// so that it fits one datagram with its header.
RequestServerSettings RequestServerSettings::from_options(const Options& options) {
  RequestServerSettings s;
  s.bytes_per_second = std::max(1.0, options.number(kServerRate));
  s.part_size = static_cast<uint32_t>(std::clamp<int32_t>(
      options.integer(kServerPartSize), 1, port::kMaxDatagramSize - VIO::MessageHeader::kWireSize));
  s.idle_timeout = VThread::from_seconds(options.number(kServerIdleTimeout));
  s.completed_memory = VThread::from_seconds(options.number(kServerCompletedMemory));
  s.max_request_bytes = static_cast<uint32_t>(std::max(0, options.integer(kServerMaxRequest)));
  s.backoff = options.integer(kServerBackoff) != 0;
  s.silent_after = static_cast<uint32_t>(std::max(0, options.integer(kServerSilentAfter)));
  s.silent_for = VThread::from_seconds(options.number(kServerSilentSeconds));
  s.move_after = static_cast<uint32_t>(std::max(0, options.integer(kServerMoveAfter)));
  s.recount_after = static_cast<uint32_t>(std::max(0, options.integer(kServerRecountAfter)));
  s.recount_bytes = static_cast<uint32_t>(std::max(0, options.integer(kServerRecountBytes)));
  return s;
}

std::vector<OptionDef> RequestServerSettings::options() {
  return {kServerRate,       kServerPartSize,     kServerIdleTimeout, kServerCompletedMemory,
          kServerMaxRequest, kServerBackoff,      kServerSilentAfter, kServerSilentSeconds,
          kServerMoveAfter,  kServerRecountAfter, kServerRecountBytes};
}

RequestServer::RequestServer(RequestHandler& handler, const FaultSettings& faults,
                             std::string_view name, const RequestServerSettings& settings)
    : handler_(handler), faults_(faults), name_(name), settings_(settings) {
  backoff_.store(settings.backoff, std::memory_order_relaxed);
  open_socket();
}

// Defined here because destroying the map needs the full Invocation type, which the header only
// declares.
RequestServer::~RequestServer() = default;

void RequestServer::open_socket() {
  socket_ = std::make_unique<ShimSocket>(faults_, name_);
  port_.store(0, std::memory_order_release);
}

bool RequestServer::bind(uint16_t port) {
  if (!socket_->bind(port)) return false;
  // With port 0 the system chooses, so the real port is read back from the socket.
  port_.store(VIO::host_port(socket_->socket().local_address().port), std::memory_order_release);
  return true;
}

VIO::InetAddress RequestServer::address() const {
  return {VIO::ipv4(127, 0, 0, 1), VIO::net_port(port())};
}

void RequestServer::go_silent(VThread::Time duration) {
  // This is an absolute end time: a later call replaces it and can also shorten the silence.
  silent_until_.store(VThread::now() + duration, std::memory_order_release);
}

RequestServer::Stats RequestServer::stats() const {
  VThread::ScopedLock hold(lock_);
  return stats_;
}

size_t RequestServer::invocation_count() const {
  VThread::ScopedLock hold(lock_);
  return invocations_.size();
}

void RequestServer::run(const std::atomic<bool>& stop, VThread::Time poll) {
  while (!stop.load(std::memory_order_acquire)) run_until(VThread::now() + poll, &stop);
}

void RequestServer::run_until(VThread::Time until, const std::atomic<bool>* stop) {
  VType::DynamicMemoryBuffer buffer(port::kMaxDatagramSize);
  VThread::Time next_sweep = 0;
  for (;;) {
    VThread::Time now = VThread::now();
    if (now >= until || (stop != nullptr && stop->load(std::memory_order_acquire))) return;

    // Reading the value and storing -1 in one step makes a requested move happen once. 0 is a real
    // request, for any free port, so only negative values mean none.
    const int32_t move = pending_port_.exchange(-1, std::memory_order_acq_rel);
    if (move >= 0) {
      VThread::ScopedLock hold(lock_);
      invocations_.clear();
      queue_.clear();
      queue_head_ = 0;
      next_send_ = 0;
      open_socket();
      // on_moved_ runs with lock_ held. If bind fails, port() stays 0 and on_moved_ is not called.
      if (bind(static_cast<uint16_t>(move)) && on_moved_) on_moved_(port());
    }

    const bool silent = now < silent_until_.load(std::memory_order_acquire);
    VThread::Time wake = until;
    if (!silent) {
      VThread::ScopedLock hold(lock_);
      const VThread::Time next = pace(now);
      if (next != 0) wake = std::min(wake, next);
    } else {
      // Waking at the end of the silence lets queued parts resume then instead of at `until`.
      wake = std::min(wake, silent_until_.load(std::memory_order_acquire));
    }

    VIO::InetAddress from;
    buffer.set_length(0);
    if (socket_->receive(buffer, from, wake)) {
      // `now` dates from before the wait, so this drops what arrives in a pass that began silent,
      // and also what arrives after another thread called go_silent during the wait.
      if (now < silent_until_.load(std::memory_order_acquire)) continue;
      VThread::ScopedLock hold(lock_);
      handle_datagram(buffer, from, VThread::now());
    }
    if (now >= next_sweep) {
      VThread::ScopedLock hold(lock_);
      expire(now);
      next_sweep = now + kSweepInterval;
    }
  }
}

bool RequestServer::dropped(bool outgoing, const VIO::MessageHeader& h) const {
  // A silent server sends nothing, also in answer to the datagram that silenced it.
  if (outgoing && VThread::now() < silent_until_.load(std::memory_order_acquire)) return true;
  // The silence is tested before the filter runs, so a filter that calls go_silent and returns
  // false still lets the current datagram out.
  return filter_ && filter_(outgoing, h);
}

void RequestServer::handle_datagram(VType::MemoryBuffer& datagram, const VIO::InetAddress& from,
                                    VThread::Time now) {
  VType::MemorySource body(&datagram, false);
  VIO::MessageHeader h;
  // Kinds above kBackoff must be refused before the kind is used as an index into stats_.received.
  if (!h.read(body) || h.id.null() || h.kind > VIO::kBackoff) {
    ++stats_.ignored;
    return;
  }
  if (dropped(false, h)) return;
  ++stats_.received[h.kind];
  const Key key{h.id, from};
  if (h.kind == VIO::kNak || h.kind == VIO::kBackoff) {
    ++stats_.ignored;  // server kinds
    return;
  }
  // This comes before the lookup, so no invocation is created or touched while the knob is on. An
  // ACK passes because it expects no answer.
  if (backoff_.load(std::memory_order_acquire) && h.kind != VIO::kAck) {
    send_header(key, VIO::kBackoff, 0, h.oneway, nullptr);
    return;
  }
  auto it = invocations_.find(key);
  if (it == invocations_.end()) {
    // Only the client's opening datagrams start an invocation.
    if (h.kind != VIO::kData && h.kind != VIO::kRequest) {
      ++stats_.ignored;
      return;
    }
    // With move_after 2, the first new invocation raises started_ to 1 and is served; the second
    // raises it to 2 and is dropped before it gets an entry. The move itself waits for the next
    // pass of run_until.
    if (settings_.move_after != 0 && ++started_ == settings_.move_after) {
      // A restart in the middle of this invocation: its first datagram is lost with it.
      pending_port_.store(0, std::memory_order_release);
      return;
    }
    it = invocations_.emplace(key, std::make_unique<Invocation>()).first;
  }
  const Key& held = it->first;
  Invocation& inv = *it->second;
  inv.last_activity = now;
  switch (h.kind) {
    case VIO::kData:
      on_data(held, inv, h, body);
      break;
    case VIO::kRequest:
      on_request(held, inv, h);
      break;
    case VIO::kResponse:
      on_resend(held, inv, body);
      break;
    case VIO::kAck:
      ++stats_.acks;
      inv.finished = true;
      inv.finished_at = now;
      // Entries left in queue_ are skipped by pace. The response stays, for repeats of the
      // request.
      inv.queued.clear();
      inv.parts.clear();
      break;
    default:
      break;
  }
  // An opening datagram with a refused count, such as 0, leaves request_count at 0; removing the
  // entry keeps such input from using memory.
  if (inv.request_count == 0 && !inv.complete) invocations_.erase(key);
}

void RequestServer::on_data(const Key& key, Invocation& inv, const VIO::MessageHeader& h,
                            VType::Source& body) {
  if (inv.complete) {
    ++stats_.duplicates;
    return;
  }
  if (!adopt_count(h.count, h.oneway, settings_.max_request_bytes, inv.request_count, inv.oneway,
                   inv.missing) ||
      h.index < 0 || h.index >= inv.request_count) {
    ++stats_.ignored;
    return;
  }
  const auto index = static_cast<uint32_t>(h.index);
  if (!inv.missing.contains(index)) {
    ++stats_.duplicates;
    return;
  }
  const uint32_t size = body.available();
  // Only an empty request has an empty part; more of them would each hold an entry
  // without counting against max_request_bytes.
  if ((size == 0 && inv.request_count != 1) ||
      inv.request_bytes + size > settings_.max_request_bytes) {
    // A refused part stays in missing, so the next NAK names it again.
    ++stats_.ignored;
    return;
  }
  std::vector<uint8_t> bytes(size);
  if (size > 0 && !body.get_bytes(size, bytes.data())) return;
  inv.request_bytes += size;
  inv.parts.emplace(index, std::move(bytes));
  inv.missing.erase(index);
  if (inv.missing.empty()) complete(key, inv);
}

void RequestServer::complete(const Key& key, Invocation& inv) {
  std::vector<uint8_t> request;
  request.reserve(inv.request_bytes);
  // The map iterates by index, so parts that arrived as 2, 0, 1 are joined as 0, 1, 2.
  for (auto& [index, bytes] : inv.parts) request.insert(request.end(), bytes.begin(), bytes.end());
  inv.parts.clear();
  inv.complete = true;
  ++stats_.handled;
  // The silence starts before the handler runs, so its reply is held back too: queued parts wait
  // for the end, and a BACKOFF is dropped until a later poll asks again.
  if (settings_.silent_after != 0 && stats_.handled == settings_.silent_after) {
    go_silent(settings_.silent_for);
  }
  // The handler runs with lock_ held, so stats() and invocation_count() on other threads wait
  // until it returns.
  Reply reply = handler_.handle(RequestContext{key.id, key.client, inv.oneway}, request);
  if (inv.oneway) return;
  if (reply.kind == Reply::Kind::backoff) {
    inv.backoff = true;
    send_header(key, VIO::kBackoff, 0, inv.oneway, nullptr);
    return;
  }
  inv.response = std::move(reply.bytes);
  // Rounds up: 1393 bytes in parts of 1392 give 2784 / 1392 = 2. An empty response gives 0 and is
  // raised to 1, so the client still receives a part that carries the count.
  const uint64_t n = (inv.response.size() + settings_.part_size - 1) / settings_.part_size;
  inv.response_parts = static_cast<uint32_t>(std::max<uint64_t>(1, n));
  queue_parts(key, inv, VIO::PartSet::first_n(inv.response_parts));
}

void RequestServer::on_request(const Key& key, Invocation& inv, const VIO::MessageHeader& h) {
  if (inv.complete) {
    ++stats_.duplicates;
  } else if (!adopt_count(h.count, h.oneway, settings_.max_request_bytes, inv.request_count,
                          inv.oneway, inv.missing)) {
    ++stats_.ignored;
    return;
  }
  // A completed one-way invocation also gets a NAK; its list is empty by then, which tells the
  // client that everything arrived.
  if (!inv.complete || inv.oneway) {
    ++stats_.naks_sent;
    send_header(key, VIO::kNak, inv.request_count, inv.oneway, &inv.missing);
  } else if (inv.backoff) {
    send_header(key, VIO::kBackoff, 0, inv.oneway, nullptr);
  } else {
    // Sent at once, outside the pacing; if part 0 is also queued, it still goes out from there.
    send_part(key, inv, 0);
  }
}

void RequestServer::on_resend(const Key& key, Invocation& inv, VType::Source& body) {
  VIO::PartSet listed;
  // A finished invocation (acknowledged, or idle) still answers: a repeated request
  // gets part 0 from its poll and the rest from its RESPONSE, as the first one did.
  if (!inv.complete || inv.backoff || inv.oneway || !VIO::read_part_list(body, listed)) {
    ++stats_.ignored;
    return;
  }
  // Indexes past the current count are dropped: with 3 parts, a list of 1, 2 and 7 becomes 1 and
  // 2. Otherwise send_part would send empty parts numbered beyond the count.
  listed.erase_from(inv.response_parts);
  queue_parts(key, inv, listed);
}

void RequestServer::queue_parts(const Key& key, Invocation& inv, const VIO::PartSet& parts) {
  parts.for_each([&](uint32_t i) {
    if (!inv.queued.contains(i)) {
      inv.queued.insert(i);
      queue_.push_back(Pending{key, i});
    }
    return true;
  });
}

VThread::Time RequestServer::pace(VThread::Time now) {
  const double gap_per_byte = 1e9 / settings_.bytes_per_second;
  while (queue_head_ < queue_.size()) {
    // A lag of 1 ms is kept and caught up by sending sooner; a lag of 5 ms exceeds the slack and
    // is forgotten.
    if (next_send_ < now - kPaceSlack) next_send_ = now;
    if (next_send_ > now) return next_send_;
    // This has to be a copy: send_part can reach recount, which appends to queue_ and may move its
    // elements.
    const Pending p = queue_[queue_head_++];
    auto it = invocations_.find(p.key);
    // Cancelled entries are skipped without advancing next_send_, so they use up none of the rate.
    if (it == invocations_.end() || !it->second->queued.contains(p.index)) continue;
    Invocation& inv = *it->second;
    // Erased before sending, so that a recut inside send_part can queue this same index again.
    inv.queued.erase(p.index);
    send_part(p.key, inv, p.index);
    // Each part is charged as a full one, even a short last part. At 50,000,000 bytes per second a
    // byte takes 20 ns, so 1392 bytes take 27,840 ns plus the header allowance.
    const uint64_t size = std::min<uint64_t>(settings_.part_size, inv.response.size());
    next_send_ += static_cast<VThread::Time>(
        static_cast<double>(size + VIO::InvokeBase::kHeaderAllowance) * gap_per_byte);
  }
  queue_.clear();
  queue_head_ = 0;
  return 0;
}

void RequestServer::send_header(const Key& key, uint8_t kind, int32_t count, bool oneway,
                                const VIO::PartSet* list) {
  VIO::MessageHeader h;
  h.id = key.id;
  h.kind = kind;
  h.count = count;
  h.oneway = oneway;
  if (dropped(true, h)) return;
  if (kind == VIO::kBackoff) ++stats_.backoffs_sent;
  VType::DynamicMemoryBuffer buffer(list == nullptr ? 64 : 1024);
  VType::MemorySink sink(&buffer, false);
  h.write(sink);
  if (list != nullptr) VIO::write_part_list(sink, *list, kListRoom);
  socket_->send(buffer, key.client);
}

void RequestServer::send_part(const Key& key, Invocation& inv, uint32_t index) {
  VIO::MessageHeader h;
  h.id = key.id;
  h.kind = VIO::kData;
  h.count = static_cast<int32_t>(inv.response_parts);
  h.index = static_cast<int32_t>(index);
  h.oneway = inv.oneway;
  // A part dropped here is not counted and has already left the queue, so it goes out again only
  // if the client asks.
  if (dropped(true, h)) return;
  ++stats_.parts_sent;
  VType::InternalMemoryBuffer header(VIO::InvokeBase::kHeaderAllowance);
  VType::MemorySink sink(&header, false);
  h.write(sink);
  const uint64_t offset = uint64_t{index} * settings_.part_size;
  // For 5 bytes in parts of 2, index 2 starts at offset 4 and takes 1 byte. The inner min keeps
  // the subtraction from wrapping when the offset lies past the end.
  const uint64_t size = std::min<uint64_t>(
      settings_.part_size, inv.response.size() - std::min<uint64_t>(inv.response.size(), offset));
  VType::ExternalMemoryBuffer part(static_cast<uint32_t>(size),
                                   size == 0 ? nullptr : inv.response.data() + offset,
                                   static_cast<uint32_t>(size), false);
  socket_->send(header, part, key.client);
  // The recut must follow the send, because `part` points into inv.response and resizing may move
  // those bytes. parts_out advances only while a recut is still to come.
  if (settings_.recount_after != 0 && !inv.recounted &&
      ++inv.parts_out == settings_.recount_after) {
    recount(key, inv);
  }
}

void RequestServer::recount(const Key& key, Invocation& inv) {
  inv.recounted = true;
  const uint32_t old_parts = inv.response_parts;
  inv.response.resize(settings_.recount_bytes);
  const uint64_t n = (inv.response.size() + settings_.part_size - 1) / settings_.part_size;
  inv.response_parts = static_cast<uint32_t>(std::max<uint64_t>(1, n));
  // The parts below the last of either cut are whole in both and hold the same bytes;
  // from there on a part may have changed or gone, so those go (again) with the new
  // count, and the client drops or asks for the rest.
  const uint32_t same = std::min(old_parts, inv.response_parts) - 1;
  inv.queued.erase_from(inv.response_parts);
  VIO::PartSet again;
  // With parts of 100, growing from 500 to 850 bytes turns 5 parts into 9 and queues 4 to 8;
  // shrinking to 250 leaves 3 and queues only 2. Both counts are at least 1, so `same` cannot
  // wrap.
  again.insert_range(same, inv.response_parts);
  queue_parts(key, inv, again);
}

void RequestServer::expire(VThread::Time now) {
  for (auto it = invocations_.begin(); it != invocations_.end();) {
    Invocation& inv = *it->second;
    // Idleness is measured from the client's last datagram, not from what was sent, so a long
    // response to a client that went quiet stops here.
    if (!inv.finished && now - inv.last_activity > settings_.idle_timeout) {
      // Idle: stop sending, but keep a finished response for duplicates.
      inv.finished = true;
      inv.finished_at = now;
      inv.queued.clear();
      inv.parts.clear();
      if (!inv.complete) {
        it = invocations_.erase(it);
        continue;
      }
    }
    // The time runs from finished_at, and later resend requests do not extend it. With the
    // defaults, an idle invocation goes about 90 s after its last datagram, an acknowledged one
    // about 60 s after the ACK.
    if (inv.finished && now - inv.finished_at > settings_.completed_memory) {
      it = invocations_.erase(it);
      continue;
    }
    ++it;
  }
}

}  // namespace VPeer
