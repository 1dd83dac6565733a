// RequestServer: the server side of the request protocol, shared by every peer service
// that answers requests (the test service, authentication, the database).
//
// The engine owns one socket (a ShimSocket, so every datagram both ways passes the
// fault shim) and a RequestHandler. For each invocation (named by its Id and the
// client's address) it
//   - collects the DATA parts of the request; once all are there it calls the handler
//     once and starts sending the response as DATA parts, paced to its own rate;
//   - answers a REQUEST poll with a NAK of the request parts still missing (an empty
//     list once all have arrived), or, once the response exists, with its first part;
//   - resends the response parts a RESPONSE message lists;
//   - forgets the invocation's sending on ACK, or when it has been idle for
//     idle_timeout, and keeps the response for completed_memory after that, so that a
//     duplicate of the request gets the same response and the handler never runs twice
//     for one invocation.
// A handler may answer BACKOFF instead of a response.
//
// Bad input is ignored: a header that does not parse, a count below 1 or above the
// limits, an index outside the count, a count that changes within one request, an
// empty part of a request of more than one part, a part list that does not parse.
// Memory is bounded by max_request_bytes per request.
//
// Knobs (tests and the peer's options): answer every datagram with BACKOFF; go silent
// (receive and drop everything, send nothing) for a while, now or once the Nth request
// is complete; move to another port, now or when the Nth invocation begins, forgetting
// every invocation as a restarted server would; recut a response to another length
// (and part count) once some of its parts are out; a drop filter that sees each
// datagram's header before the fault shim does.
//
// Thread safety: run_until/run belong to one thread. The knobs, port() and stats() may
// be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornhalt/io/finder/id.h"
#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/rpc/message_header.h"
#include "vornhalt/io/rpc/part_set.h"
#include "vornhalt/peer/fault_shim.h"
#include "vornhalt/peer/options.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/time.h"

namespace VPeer {

// The access levels of a grant.
inline constexpr int32_t kReadPermission = 1;
inline constexpr int32_t kUpdatePermission = 2;

// The invocation a request belongs to, as the handler sees it.
struct RequestContext {
  VIO::Id id;
  VIO::InetAddress client;
  bool oneway = false;
  // The access the request has shown it holds (1 read, 2 update), set by the
  // authentication in front of a service (peer/auth_service.h); 0 when none is in front.
  int32_t permission = 0;
};

// What the handler answers.
struct Reply {
  enum class Kind { response, backoff };
  Kind kind = Kind::response;
  std::vector<uint8_t> bytes;

  static Reply response(std::vector<uint8_t> bytes) { return {Kind::response, std::move(bytes)}; }
  static Reply backoff() { return {Kind::backoff, {}}; }
};

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Called once per invocation, on the server's thread, when the whole request has
  // arrived. For a one-way invocation the reply is not sent.
  virtual Reply handle(const RequestContext& context, std::span<const uint8_t> request) = 0;
};

inline constexpr OptionDef kServerRate{"server_bytes_per_second", "50000000",
                                       "pacing rate of response parts, bytes per second"};
inline constexpr OptionDef kServerPartSize{"server_part_size", "1392",
                                           "payload bytes per response part"};
inline constexpr OptionDef kServerIdleTimeout{
    "server_idle_timeout", "30", "seconds after which a silent invocation is forgotten"};
inline constexpr OptionDef kServerCompletedMemory{
    "server_completed_memory", "60", "seconds a finished invocation's response is kept"};
inline constexpr OptionDef kServerMaxRequest{"server_max_request_bytes", "67108864",
                                             "largest request accepted"};

inline constexpr OptionDef kServerBackoff{"server_backoff", "0",
                                          "1: answer every request with BACKOFF"};
inline constexpr OptionDef kServerSilentAfter{
    "server_silent_after", "0", "go silent once the Nth request is complete (0: never)"};
inline constexpr OptionDef kServerSilentSeconds{"server_silent_seconds", "5",
                                                "how long the server stays silent"};
inline constexpr OptionDef kServerMoveAfter{
    "server_move_after", "0",
    "restart on another port when the Nth invocation begins, dropping it (0: never)"};
inline constexpr OptionDef kServerRecountAfter{
    "server_recount_after", "0",
    "once N parts of a response are out, recut it to server_recount_bytes (0: never)"};
inline constexpr OptionDef kServerRecountBytes{
    "server_recount_bytes", "0",
    "length a recut response takes: its first bytes, zero bytes added when longer"};

struct RequestServerSettings {
  double bytes_per_second = 50e6;
  uint32_t part_size = 1392;
  VThread::Time idle_timeout = VThread::from_seconds(30);
  VThread::Time completed_memory = VThread::from_seconds(60);
  uint32_t max_request_bytes = 64u << 20;
  // Knobs.
  bool backoff = false;
  uint32_t silent_after = 0;
  VThread::Time silent_for = VThread::from_seconds(5);
  uint32_t move_after = 0;
  // Once recount_after parts of a response have gone out (0: never), the response
  // becomes its first recount_bytes bytes (zero bytes added when longer), so that the
  // parts after it announce another count.
  uint32_t recount_after = 0;
  uint32_t recount_bytes = 0;

  static RequestServerSettings from_options(const Options& options);
  static std::vector<OptionDef> options();
};

class RequestServer {
 public:
  // Decides, per datagram, whether the engine drops it (true) before the fault shim
  // sees it. `outgoing` is true for what the server sends.
  using DropFilter = std::function<bool(bool outgoing, const VIO::MessageHeader& header)>;

  struct Stats {
    uint64_t received[6] = {};  // by MessageKind
    uint64_t ignored = 0;       // unparsable, foreign or implausible datagrams
    uint64_t handled = 0;       // handler calls
    uint64_t duplicates = 0;    // request datagrams for an invocation already answered
    uint64_t parts_sent = 0;    // response DATA parts sent (first sends and resends)
    uint64_t naks_sent = 0;
    uint64_t backoffs_sent = 0;
    uint64_t acks = 0;
  };

  // `name` tells the fault streams of several servers apart.
  RequestServer(RequestHandler& handler, const FaultSettings& faults, std::string_view name,
                const RequestServerSettings& settings);
  ~RequestServer();
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;

  // Binds the socket to `port` (0: any free port). False when that fails.
  bool bind(uint16_t port);
  // The bound port in host order (0 before bind).
  uint16_t port() const { return port_.load(std::memory_order_acquire); }
  // Where clients reach it: 127.0.0.1 and the bound port.
  VIO::InetAddress address() const;

  // Serves until `until` (absolute) or until `stop` is set.
  void run_until(VThread::Time until, const std::atomic<bool>* stop = nullptr);
  // Serves until `stop` is set, looking at it at least every `poll`.
  void run(const std::atomic<bool>& stop, VThread::Time poll = VThread::from_seconds(0.05));

  // Knobs.
  void set_backoff(bool on) { backoff_.store(on, std::memory_order_release); }
  void go_silent(VThread::Time duration);
  // Takes effect at the server thread's next pass; port() changes then.
  void move_to_port(uint16_t port) { pending_port_.store(port, std::memory_order_release); }
  bool move_pending() const { return pending_port_.load(std::memory_order_acquire) >= 0; }
  // REQUIRES: called before the server runs.
  void set_drop_filter(DropFilter filter) { filter_ = std::move(filter); }
  // Called on the server's thread with the new port (host order) after each move.
  // REQUIRES: called before the server runs.
  void set_on_moved(std::function<void(uint16_t)> on_moved) { on_moved_ = std::move(on_moved); }

  Stats stats() const;
  // Invocations the server remembers (live or completed).
  size_t invocation_count() const;

 private:
  struct Invocation;
  struct Key {
    VIO::Id id;
    VIO::InetAddress client;
    friend auto operator<=>(const Key& a, const Key& b) {
      if (auto c = a.client <=> b.client; c != 0) return c;
      const uint32_t wa[5] = {a.id.host, a.id.seconds, a.id.nanoseconds, a.id.process,
                              a.id.sequence};
      const uint32_t wb[5] = {b.id.host, b.id.seconds, b.id.nanoseconds, b.id.process,
                              b.id.sequence};
      for (int i = 0; i < 5; ++i) {
        if (wa[i] != wb[i]) return wa[i] <=> wb[i];
      }
      return std::strong_ordering::equal;
    }
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Pending {
    Key key;
    uint32_t index;
  };

  void open_socket();
  void handle_datagram(VType::MemoryBuffer& datagram, const VIO::InetAddress& from,
                       VThread::Time now);
  void on_data(const Key& key, Invocation& inv, const VIO::MessageHeader& h, VType::Source& body);
  void on_request(const Key& key, Invocation& inv, const VIO::MessageHeader& h);
  void on_resend(const Key& key, Invocation& inv, VType::Source& body);
  void complete(const Key& key, Invocation& inv);
  void send_header(const Key& key, uint8_t kind, int32_t count, bool oneway,
                   const VIO::PartSet* list);
  void send_part(const Key& key, Invocation& inv, uint32_t index);
  void recount(const Key& key, Invocation& inv);
  void queue_parts(const Key& key, Invocation& inv, const VIO::PartSet& parts);
  // Sends the queued parts that are due; returns when the next one is due (0: none).
  VThread::Time pace(VThread::Time now);
  void expire(VThread::Time now);
  bool dropped(bool outgoing, const VIO::MessageHeader& h) const;

  RequestHandler& handler_;
  const FaultSettings faults_;
  const std::string name_;
  const RequestServerSettings settings_;
  std::unique_ptr<ShimSocket> socket_;
  std::atomic<uint16_t> port_{0};
  std::atomic<int32_t> pending_port_{-1};
  std::atomic<bool> backoff_{false};
  std::atomic<VThread::Time> silent_until_{0};
  DropFilter filter_;
  std::function<void(uint16_t)> on_moved_;
  uint64_t started_ = 0;  // invocations begun

  // State of the server thread; stats_ and the map's size are also read by others.
  mutable VThread::Mutex lock_;
  std::map<Key, std::unique_ptr<Invocation>> invocations_;
  std::vector<Pending> queue_;
  size_t queue_head_ = 0;
  VThread::Time next_send_ = 0;
  Stats stats_;
};

}  // namespace VPeer
