#include "replica_sim.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <utility>

#include "vornhalt/auth/cipher.h"
#include "vornhalt/auth/random.h"
#include "vornhalt/auth/secure_buffer.h"
#include "vornhalt/config/parameters.h"
#include "vornhalt/io/finder/id.h"
#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/srm/large_srm_receiver.h"
#include "vornhalt/io/srm/srm_packet.h"
#include "vornhalt/io/srm/srm_receiver.h"
#include "vornhalt/io/srm/srm_transport.h"
#include "vornhalt/peer/db_service.h"
#include "vornhalt/peer/request_server.h"
#include "vornhalt/tes/client.h"
#include "vornhalt/tes/client_messages.h"
#include "vornhalt/tes/database.h"
#include "vornhalt/tes/internal/db_schema.h"
#include "vornhalt/tes/network_transport.h"
#include "vornhalt/tes/read_guard.h"
#include "vornhalt/testing/fake_clock.h"
#include "vornhalt/testing/srm_test_transport.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/byte_order.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"
#include "vornhalt/util/monitor_output.h"
#include "vornhalt/util/monitor_registry.h"

namespace VSim {

const std::vector<ClassName>& class_names() {
  static const std::vector<ClassName> names = {
      {kNetworkFaults, "network"},           {kRestarts, "restarts"},
      {kPartitions, "partitions"},           {kLateOldSession, "late-old-session"},
      {kQuietAfterSync, "quiet-after-sync"}, {kCloseRestarts, "close-restarts"},
      {kBrokenDumps, "broken-dumps"},        {kHostileFloods, "hostile-floods"},
  };
  return names;
}

bool parse_classes(const std::string& text, uint32_t& classes) {
  if (text == "all") {
    classes = kAllClasses;
    return true;
  }
  if (text == "passing") {
    classes = kPassingClasses;
    return true;
  }
  uint32_t out = 0;
  std::istringstream words(text);
  std::string word;
  while (std::getline(words, word, ',')) {
    if (word.empty()) continue;
    auto it = std::find_if(class_names().begin(), class_names().end(),
                           [&](const ClassName& c) { return word == c.name; });
    if (it == class_names().end()) return false;
    out |= it->bit;
  }
  classes = out;
  return true;
}

std::vector<uint32_t> each_class() {
  std::vector<uint32_t> out;
  for (const ClassName& c : class_names()) out.push_back(c.bit);
  out.push_back(kAllClasses);
  return out;
}

std::string classes_text(uint32_t classes) {
  std::string out;
  for (const ClassName& c : class_names()) {
    if ((classes & c.bit) == 0) continue;
    if (!out.empty()) out += ',';
    out += c.name;
  }
  return out.empty() ? "none" : out;
}

namespace {

using VThread::Time;
using Bytes = std::vector<uint8_t>;
using Rows = std::map<uint64_t, VPeer::DbService::Pair>;

constexpr Time kMs = 1'000'000;
constexpr Time kSecond = 1'000'000'000;
constexpr Time kTick = 200 * kMs;   // the receiver's tick
constexpr Time kPulse = 500 * kMs;  // the sender's PULSE interval
constexpr uint64_t kMaxSteps = 3'000'000;
constexpr uint32_t kNamePool = 400;  // fresh names per run, so the intern table stays small

// The content both sides are compared by: a hash over every row's id and names, in id
// order. (To become the content checksum that replica and service keep.)
uint64_t content_digest(const Rows& rows) { return VPeer::DbService::content_checksum(rows); }

Rows replica_rows(VTESInternal::DB::CacheSchema& schema) {
  Rows out;
  VTES::ReadGuard guard(schema.database());
  schema.cache()->store.for_each([&](uint64_t id, const VTESInternal::Inherits& row) {
    out[id] = {std::string(row.first.view()), std::string(row.second.view())};
  });
  return out;
}

VIO::InetAddress to_inet(const VTES::WireAddress& a) {
  VIO::InetAddress out;
  std::memcpy(&out.address, a.bytes.data(), 4);
  std::memcpy(&out.port, a.bytes.data() + 4, 2);
  return out;
}

Bytes bytes_of(const VType::MemoryBuffer& b) { return {b.data(), b.data() + b.length()}; }

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

uint64_t text_hash(const char* s) {
  uint64_t h = 14695981039346656037ull;
  for (; *s != '\0'; ++s) h = (h ^ static_cast<uint8_t>(*s)) * 1099511628211ull;
  return h;
}

// The random source of the ciphers and the replica's first transaction number: drawn
// from the run's seed, so that a run's bytes repeat.
std::mt19937_64* crypto_rng = nullptr;
bool seeded_random(void* dest, std::size_t length) {
  auto* out = static_cast<uint8_t*>(dest);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>((*crypto_rng)() >> 32);
  return true;
}

class World;

// The lines of the client, the receiver and the warnings: kept in the trace when asked
// for, never on standard error (a client that cannot authenticate warns every time).
class TraceOutput final : public VUtil::MonitorOutput {
 public:
  explicit TraceOutput(std::deque<std::string>* trace) : trace_(trace) {}
  void write_line(std::string_view channel, std::string_view line) override {
    if (trace_ == nullptr) return;
    trace_->push_back("    " + std::string(channel) + ": " + std::string(line));
    if (trace_->size() > kTraceLines) trace_->pop_front();
  }
  bool claims_channel(std::string_view channel) override {
    return channel == "warning" || channel == "tes_client" || channel == "srm";
  }
  static constexpr size_t kTraceLines = 5000;

 private:
  std::deque<std::string>* trace_;
};

// The service's stream: numbers DATA packets from 1 in each session, frames messages as
// large-message fragments, pulses, and answers NAKs with repairs or a NAV.
class SimSender final : public VPeer::StreamSender {
 public:
  SimSender(World& world, VIO::InetAddress group, uint32_t history, uint32_t packet_size)
      : world_(world), group_(group), history_size_(history), packet_size_(packet_size) {}

  void send(const Bytes& message) override;
  VTES::StartPosition position() override {
    return {true,
            static_cast<int32_t>(next_seq_),
            {session_.host, session_.seconds, session_.nanoseconds, session_.process,
             session_.sequence}};
  }
  void new_session() override;

  void pulse(bool announces = false);
  void on_nak(const Bytes& datagram);
  VIO::SRMPacketHeader header(uint32_t sequence) const {
    VIO::SRMPacketHeader h;
    h.group = group_;
    h.session = session_;
    h.source = kSource;
    h.sequence = sequence;
    h.platform_tag = VIO::srm_platform_tag();
    return h;
  }
  const VIO::Id& session() const { return session_; }
  uint32_t next_seq() const { return next_seq_; }
  void start(const VIO::Id& session) {
    session_ = session;
    pulse();
  }

  static constexpr VIO::InetAddress kSource{0x0100000a, 0x5dc3};  // 10.0.0.1:50013

 private:
  World& world_;
  const VIO::InetAddress group_;
  const uint32_t history_size_;
  const uint32_t packet_size_;
  VIO::Id session_;
  uint32_t next_seq_ = 1;
  uint32_t oldest_ = 1;
  std::deque<Bytes> history_;
};

class SimTransport;

// The process clock of a run: a sleep of the code under test lets the simulated time
// pass with everything that happens meanwhile.
class SimClock final : public VThread::ClockSource {
 public:
  explicit SimClock(World& world) : world_(world) {}
  uint64_t file_time() override {
    return VThread::FakeClock::kUnixEpochFileTime + 17'500'000'000'000'000 +
           static_cast<uint64_t>(counter_) / 100;
  }
  int64_t counter_frequency() override { return 1'000'000'000; }
  int64_t counter() override { return counter_; }
  void sleep_ms(uint32_t ms) override;
  void advance(int64_t ns) { counter_ += ns; }

 private:
  World& world_;
  int64_t counter_ = 5'000'000'000'000;  // a machine up for 83 minutes
};

// The receiver's NAKs go to the simulated network.
class SimNaks final : public VIO::SRMNakSender {
 public:
  explicit SimNaks(World& world) : world_(world) {}
  VThread::Mutex& send_lock() override { return lock_; }
  void send(const VType::MemoryBuffer& packet, const VIO::InetAddress&) override;
  uint16_t send_port() override { return 0x3412; }

 private:
  World& world_;
  VThread::Mutex lock_;
};

class World {
 public:
  World(uint64_t seed, const Options& options);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  Result run();

  // --- for the transport, the sender and the receiver's NAKs -------------------------
  bool authenticate(VAuth::Decrypter& key, uint64_t& epoch);
  std::unique_ptr<VType::Source> invoke(VType::MemoryBuffer& payload, int32_t cipher,
                                        int32_t operation, uint64_t epoch);
  // `announces` marks the PULSE that starts a session: lost only in the close-restarts
  // class, so that a client hears of every restart otherwise.
  void to_client(Bytes datagram, const VIO::Id& session, bool announces = false);
  void to_service(Bytes datagram);
  void session_changed(std::deque<Bytes> old_history);
  VIO::Id fresh_id() {
    VIO::Id id;
    id.host = static_cast<uint32_t>(rng_());
    id.seconds = static_cast<uint32_t>(rng_());
    id.nanoseconds = static_cast<uint32_t>(rng_());
    id.process = static_cast<uint32_t>(rng_());
    id.sequence = static_cast<uint32_t>(rng_()) | 1;
    return id;
  }
  VIO::SRMReceiverSettings receiver_settings() const {
    return {VThread::from_seconds(10.0), 4, false};
  }
  SimNaks& naks() { return naks_; }
  // Lets `d` pass for the service and the network towards it (inside a client call);
  // what goes to the receiver passes too while a synchronisation runs (on a thread of
  // its own), and otherwise waits until the call returns.
  void pass(Time d);

 private:
  using Queue = std::multimap<std::pair<Time, uint64_t>, std::function<void()>>;

  Time now() const { return VThread::now(); }
  double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  bool chance(double p) { return uniform() < p; }
  uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  Time between(Time lo, Time hi) {
    return lo + static_cast<Time>(below(static_cast<uint64_t>(hi - lo + 1)));
  }
  bool on(uint32_t c) const { return (options_.classes & c) != 0; }
  bool faulty() const { return now() < fault_end_; }
  bool network_faults() const { return faulty() && on(kNetworkFaults); }

  void at(Queue& q, Time t, const char* what, std::function<void()> f);
  // Runs one event of the queue whose head is earliest.
  void step();
  void run_event(Queue& q);
  void advance_to(Time t);
  // Whether the receiver takes datagrams during the current call: while a
  // synchronisation runs, on another thread than the receiver's.
  bool receiver_runs_alongside() const { return in_sync_ && !receiving_; }
  // The client's resync thread, run by the simulation: the requested sync once it is due.
  void run_resync();
  void schedule_resync();
  void note(const char* what);
  void fail(const std::string& why);
  // The client counts itself in step, and its number is the service's latest.
  bool caught_up();
  void check();
  // Walks both sides' rows: the content checksums they keep are those of their rows.
  void check_kept_checksums();

  // The service's actions.
  void commit();
  void schedule_commit();
  void restart_session();
  void restart_service();
  void schedule_restart();
  // Whether the client hears of a service restart now before it next synchronises: it
  // runs no call, the network passes, and its receiver has no repair under way that
  // could fail the stream first. A restart it has not heard of when it synchronises is
  // the close-restarts class.
  bool client_will_notice();
  void schedule_hostile_flood(Time start);
  // Cuts the next dump reply and loses the request after it; a service restart (outside
  // a client call) makes the client take a dump.
  void break_dump_at(Time t);
  void hostile(uint32_t kind, uint32_t i, const VIO::Id& foreign);
  void client_call(const std::function<void()>& f);
  // The receiver's ticks: one every kTick, or one as soon as a call that took longer
  // returns.
  void tick_at(Time t);
  void receive(const Bytes& datagram, const VIO::InetAddress& from);
  Time delay();

  const Options options_;
  Result result_;
  SimClock clock_{*this};
  std::mt19937_64 rng_;
  std::mt19937_64 crypto_rng_;
  Queue client_q_;  // datagrams to the receiver, its ticks
  Queue world_q_;   // the service, the sender, NAKs on their way to it
  uint64_t order_ = 0;
  bool stop_ = false;
  bool in_call_ = false;
  Time call_start_ = 0;
  bool in_sync_ = false;         // a synchronisation runs
  Time resync_at_ = 0;           // when the requested sync is due (0: none requested)
  VTES::DatabaseState checked_;  // the replica's state last found the service's
  bool receiving_ = false;       // in the receiver's handlers
  bool synced_ = false;          // the first synchronisation is over
  Time start_ = 0;
  Time fault_end_ = 0;
  Time end_ = 0;
  std::deque<std::string> trace_;
  TraceOutput output_{options_.trace ? &trace_ : nullptr};

  // The network of this run.
  double loss_ = 0, duplicate_ = 0, reorder_ = 0, request_loss_ = 0;
  Time base_delay_ = kMs;
  bool partitioned_ = false;

  // The service.
  VTES::WireAddress group_;
  VAuth::SecureBuffer key_{16};
  uint64_t key_epoch_ = 1;
  uint32_t rows_ = 50;
  double commit_rate_ = 5;
  uint32_t max_changes_ = 4;
  std::unique_ptr<SimSender> sender_;
  std::unique_ptr<VPeer::DbService> service_;
  uint32_t names_ = 0;
  bool quiet_ = false;  // no commits any more
  bool quiet_after_faults_ = false;
  int broken_dumps_ = 0;      // 2: cut the next dump reply; 1: lose the next dump request
  bool refuse_auth_ = false;  // refuse the next authentication (after a lost dump)

  // Floods under way: when they began, when they are judged (a while after their last
  // datagram) and the synchronisations started when they began.
  struct Flood {
    Time start;
    Time judge;
    uint64_t syncs;
    uint32_t packets;
  };
  std::vector<Flood> floods_;

  // The client.
  SimNaks naks_{*this};
  VTESInternal::DB::CacheSchema replica_;
  SimTransport* transport_ = nullptr;
  std::unique_ptr<VTES::Client> client_;
};

class SimTransport final : public VTES::ReceiverTransport {
 public:
  explicit SimTransport(World& world) : world_(world) {}

  bool authenticate(int32_t level, int32_t& reached) override {
    if (!world_.authenticate(key_, epoch_)) return false;
    reached = std::max(level, 2);
    return true;
  }
  std::unique_ptr<VType::Source> invoke(VType::MemoryBuffer& payload, bool, int32_t cipher,
                                        int32_t operation) override {
    return world_.invoke(payload, cipher, operation, epoch_);
  }
  VAuth::Decrypter read_key() override { return key_; }
  std::string client_description() override { return "sim client"; }
  bool literal_address(VTES::WireAddress&) override { return false; }
  void invalidate_finder() override {}
  void set_buffer_sizes(int32_t, int32_t) override {}

 protected:
  // Driven packet by packet through its test transport: no socket, no worker.
  std::unique_ptr<VIO::LargeSRMReceiver> make_receiver(const VIO::InetAddress& group) override {
    VIO::SRMTransport t;
    t.make_socket = [] { return std::make_unique<VIO::NullGroupSocket>(VIO::InetAddress()); };
    t.naks = &world_.naks();
    t.start_worker = false;
    t.proxy_port = 0;
    return std::make_unique<VIO::LargeSRMReceiver>(group, t, world_.receiver_settings());
  }

 private:
  World& world_;
  VAuth::Decrypter key_;
  uint64_t epoch_ = 0;
};

// --- the sender ------------------------------------------------------------------------

void SimSender::send(const Bytes& message) {
  if (message.empty()) return;
  const auto total = static_cast<uint32_t>(message.size());
  const uint32_t room = packet_size_ - VIO::kSRMFragmentHeaderSize;
  for (uint32_t offset = 0; offset < total;) {
    const uint32_t n = std::min(room, total - offset);
    Bytes payload(VIO::kSRMFragmentHeaderSize + n);
    VType::store_big_endian(payload.data(), total);
    VType::store_big_endian(payload.data() + 4, offset);
    std::copy(message.begin() + offset, message.begin() + offset + n, payload.begin() + 8);
    Bytes datagram = VIO::srm_datagram(header(next_seq_), VIO::SRMPacketType::data, payload);
    history_.push_back(datagram);
    while (history_.size() > uint64_t{history_size_} + 1) {
      history_.pop_front();
      ++oldest_;
    }
    world_.to_client(std::move(datagram), session_);
    ++next_seq_;
    offset += n;
  }
}

void SimSender::new_session() {
  std::deque<Bytes> old_history = std::move(history_);
  session_ = world_.fresh_id();
  next_seq_ = 1;
  oldest_ = 1;
  history_.clear();
  world_.session_changed(std::move(old_history));
  pulse(true);
}

void SimSender::pulse(bool announces) {
  Bytes window(4);
  VType::store_big_endian(window.data(), history_size_);
  world_.to_client(VIO::srm_datagram(header(next_seq_), VIO::SRMPacketType::pulse, window),
                   session_, announces);
}

void SimSender::on_nak(const Bytes& datagram) {
  VType::ExternalMemoryBuffer view(static_cast<uint32_t>(datagram.size()),
                                   const_cast<uint8_t*>(datagram.data()),
                                   static_cast<uint32_t>(datagram.size()), false);
  VType::MemorySource source(&view, false);
  VIO::SRMPacketHeader h;
  if (!VIO::read_srm_header(source, h) || h.kind() != VIO::SRMPacketType::nak ||
      h.session != session_)
    return;
  uint32_t to = h.sequence + 1;
  VIO::read_srm_word(std::span<const uint8_t>(datagram).subspan(VIO::kSRMHeaderSize), to);
  const uint32_t from = h.sequence;
  to = std::min(to, next_seq_);
  if (from >= to) return;
  if (from < oldest_) {
    Bytes nav = VIO::srm_datagram(header(from), VIO::SRMPacketType::nav, {});
    world_.to_client(std::move(nav), session_);
    return;
  }
  for (uint32_t seq = from; seq < to && seq - from < 256; ++seq)
    world_.to_client(history_[seq - oldest_], session_);
}

void SimNaks::send(const VType::MemoryBuffer& packet, const VIO::InetAddress&) {
  world_.to_service(bytes_of(packet));
}

// --- the world -------------------------------------------------------------------------

World::World(uint64_t seed, const Options& options)
    : options_(options), rng_(seed), crypto_rng_(seed ^ 0x5eed5eed5eedull) {
  result_.seed = seed;
  VThread::TEST_set_clock_source(&clock_);
  VUtil::MonitorRegistry::instance().add_output(output_);
  if (options_.trace) {
    VUtil::MonitorRegistry::instance().enable("tes_client");
    VUtil::MonitorRegistry::instance().enable("srm");
  }
  crypto_rng = &crypto_rng_;
  VAuth::TEST_set_random_source(&seeded_random);
  start_ = now();
  // Room for the faults' schedule (they begin a second in and end before the last two).
  fault_end_ = start_ + VThread::from_seconds(std::max(options_.fault_seconds, 5.0));
  end_ = fault_end_ + VThread::from_seconds(options_.liveness_seconds);

  // This run's network and service.
  if (on(kNetworkFaults)) {
    loss_ = uniform() * 0.15;
    duplicate_ = uniform() * 0.05;
    reorder_ = uniform() * 0.2;
    request_loss_ = uniform() * 0.1;
  }
  base_delay_ = between(200'000, 5 * kMs);
  rows_ = static_cast<uint32_t>(between(5, 150));
  commit_rate_ = 1 + uniform() * 9;
  max_changes_ = static_cast<uint32_t>(between(1, 6));
  const auto history = static_cast<uint32_t>(between(32, 1024));
  const auto packet_size = static_cast<uint32_t>(between(64, 1400));
  group_.bytes = {239, 1, 2, 3, 0x1b, 0x58};
  VAuth::random_bytes(key_.data(), 16);

  sender_ = std::make_unique<SimSender>(*this, to_inet(group_), history, packet_size);
  VPeer::DbServiceOptions db;
  db.group = group_;
  db.generated_rows = rows_;
  db.hints.repair_window = chance(0.5) ? static_cast<int32_t>(history) : 0;
  service_ = std::make_unique<VPeer::DbService>(db, key_, *sender_);
  sender_->start(fresh_id());

  auto transport = std::make_unique<SimTransport>(*this);
  transport_ = transport.get();
  // Half the runs give the client a failure handler: authentication then gives up
  // instead of retrying, and the first synchronisation may fail.
  VTES::Client::Handler on_failure;
  if (chance(0.5) || on(kBrokenDumps)) on_failure = [](const std::string&) {};
  quiet_after_faults_ = chance(0.5);
  client_ = std::make_unique<VTES::Client>(replica_.database(), "VTESInternal%DB",
                                           std::move(transport), on_failure);
  // Its resync thread is run_resync, at the simulated times the client names.
  client_->set_resync_thread(false);
  client_->stop_reports();
}

World::~World() {
  client_.reset();
  service_.reset();
  VAuth::TEST_set_random_source(nullptr);
  crypto_rng = nullptr;
  if (options_.trace) {
    VUtil::MonitorRegistry::instance().enable("tes_client", false);
    VUtil::MonitorRegistry::instance().enable("srm", false);
  }
  VUtil::MonitorRegistry::instance().remove_output(output_);
  VThread::TEST_set_clock_source(nullptr);
}

void World::at(Queue& q, Time t, const char* what, std::function<void()> f) {
  q.emplace(std::make_pair(t, order_++), [this, what, f = std::move(f)] {
    note(what);
    f();
  });
}

void World::note(const char* what) {
  ++result_.step;
  result_.fingerprint =
      mix(mix(result_.fingerprint, text_hash(what)), static_cast<uint64_t>(now() - start_));
  if (!options_.trace) return;
  std::ostringstream line;
  line << "step " << result_.step << " t=" << VThread::to_seconds(now() - start_) << " " << what
       << " replica " << replica_.database().locked_transaction_number() << " service "
       << service_->transaction_number();
  trace_.push_back(line.str());
  if (trace_.size() > TraceOutput::kTraceLines) trace_.pop_front();
}

void World::fail(const std::string& why) {
  if (!result_.ok) return;
  result_.ok = false;
  result_.failure = why;
  result_.seconds = VThread::to_seconds(now() - start_);
  stop_ = true;
  // A client call that runs on ends at once.
  client_->close();
}

void World::advance_to(Time t) {
  const Time n = now();
  if (t > n) clock_.advance(t - n);
}

void World::run_event(Queue& q) {
  auto node = q.extract(q.begin());
  advance_to(node.key().first);
  node.mapped()();
}

void World::pass(Time d) {
  const Time target = now() + d;
  for (;;) {
    if (stop_) break;
    const bool world = !world_q_.empty() && world_q_.begin()->first.first <= target;
    const bool client =
        receiver_runs_alongside() && !client_q_.empty() && client_q_.begin()->first.first <= target;
    if (!world && !client) break;
    run_event(client && (!world || client_q_.begin()->first <= world_q_.begin()->first) ? client_q_
                                                                                        : world_q_);
  }
  advance_to(target);
  if (!in_call_ || stop_) return;
  if (now() - call_start_ > VThread::from_seconds(options_.liveness_seconds)) {
    std::ostringstream why;
    why << "liveness: a client call has run for " << VThread::to_seconds(now() - call_start_)
        << " s (replica at " << replica_.database().locked_transaction_number() << ", service at "
        << service_->transaction_number() << ")";
    fail(why.str());
  }
}

void World::client_call(const std::function<void()>& f) {
  const bool outer = in_call_;
  const Time outer_start = call_start_;
  in_call_ = true;
  if (!outer) call_start_ = now();
  f();
  in_call_ = outer;
  call_start_ = outer_start;
}

void SimClock::sleep_ms(uint32_t ms) { world_.pass(static_cast<Time>(ms) * kMs); }

void World::schedule_resync() {
  const Time due = client_->resync_due();
  resync_at_ = due == 0 ? 0 : std::max(due, now());
}

void World::run_resync() {
  resync_at_ = 0;
  note("resync");
  // Counted as it starts (no other sync runs now), so that a flood judged while it
  // runs counts it.
  const Time due = client_->resync_due();
  if (due == 0 || now() < due) return;
  ++result_.resyncs;
  client_call([&] {
    in_sync_ = true;
    client_->run_due_resync();
    in_sync_ = false;
  });
}

void World::tick_at(Time t) {
  at(client_q_, t, "tick", [this] {
    if (VIO::LargeSRMReceiver* r = transport_->receiver()) {
      client_call([&] {
        receiving_ = true;
        r->receiver().impl().TEST_tick();
        receiving_ = false;
      });
    }
    tick_at(now() + kTick);
  });
}

void World::receive(const Bytes& datagram, const VIO::InetAddress& from) {
  VIO::LargeSRMReceiver* r = transport_->receiver();
  if (r == nullptr) return;
  ++result_.datagrams;
  client_call([&] {
    receiving_ = true;
    r->receiver().impl().TEST_receive(datagram, from);
    receiving_ = false;
  });
}

Time World::delay() {
  Time d = base_delay_ + between(0, base_delay_);
  if (network_faults() && chance(reorder_)) d += between(kMs, 60 * kMs);
  return d;
}

void World::to_client(Bytes datagram, const VIO::Id& session, bool announces) {
  if (partitioned_ && !(announces && !on(kCloseRestarts))) return;
  if (network_faults() && chance(loss_) && !(announces && !on(kCloseRestarts))) return;
  const int copies = network_faults() && chance(duplicate_) ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    at(client_q_, now() + delay(), "datagram to the receiver", [this, datagram, session] {
      // Without the late-packet class, what an old session still has in flight is lost.
      if (!on(kLateOldSession) && session != sender_->session()) return;
      receive(datagram, SimSender::kSource);
    });
  }
}

void World::to_service(Bytes datagram) {
  if (partitioned_) return;
  if (network_faults() && chance(loss_)) return;
  at(world_q_, now() + delay(), "NAK to the sender",
     [this, datagram = std::move(datagram)] { sender_->on_nak(datagram); });
}

void World::session_changed(std::deque<Bytes> old_history) {
  if (!on(kLateOldSession) || !faulty() || old_history.empty()) return;
  // A few packets of the old session come late: a delayed copy, a late repair. Those
  // numbered where the new session is when they come are the ones that matter.
  auto old = std::make_shared<std::deque<Bytes>>(std::move(old_history));
  const uint64_t n = between(1, 8);
  for (uint64_t i = 0; i < n; ++i) {
    at(client_q_, now() + between(2 * kMs, 3 * kSecond), "late datagram of the old session",
       [this, old] {
         const uint32_t next = sender_->next_seq();
         std::vector<const Bytes*> near;
         for (const Bytes& d : *old) {
           const auto seq = VType::load_big_endian<uint32_t>(d.data() + 35);
           if (seq + 2 >= next && seq <= next + 3) near.push_back(&d);
         }
         const Bytes& d = near.empty() ? (*old)[below(old->size())] : *near[below(near.size())];
         receive(d, SimSender::kSource);
       });
  }
}

bool World::authenticate(VAuth::Decrypter& key, uint64_t& epoch) {
  if (stop_) return false;
  pass(between(2 * kMs, 8 * kMs));
  ++result_.authentications;
  if (partitioned_ || refuse_auth_) {
    refuse_auth_ = false;
    pass(kSecond);
    return false;
  }
  key = VAuth::make_decrypter(VAuth::kCipherAES, key_);
  epoch = key_epoch_;
  return true;
}

std::unique_ptr<VType::Source> World::invoke(VType::MemoryBuffer& payload, int32_t cipher,
                                             int32_t operation, uint64_t epoch) {
  if (stop_) return nullptr;
  pass(between(kMs, 6 * kMs));
  bool lost = partitioned_ || (network_faults() && chance(request_loss_));
  if (operation == VTES::kGetDumpOperation && broken_dumps_ == 1) {
    broken_dumps_ = 0;
    refuse_auth_ = true;
    lost = true;
  }
  if (lost) {
    // The request client's retries run out.
    pass(kSecond);
    return nullptr;
  }
  Bytes reply;
  // A request under keys the service no longer has cannot be decrypted there: it
  // answers with nothing.
  if (cipher == VTES::kNoKey || epoch == key_epoch_) {
    VType::ExternalMemoryBuffer request(payload.length(), payload.data(), payload.length(), false);
    VType::MemorySource in(&request, false);
    std::optional<Bytes> answer = service_->handle(operation, in, VPeer::kUpdatePermission);
    if (!answer) {
      pass(kSecond);
      return nullptr;
    }
    reply = std::move(*answer);
  }
  if (operation == VTES::kGetGroupOperation) ++result_.syncs;
  if (operation == VTES::kGetDumpOperation) {
    ++result_.dumps;
    if (broken_dumps_ == 2 && reply.size() > 16) {
      broken_dumps_ = 1;
      reply.resize(8 + below(reply.size() - 16));
    }
  }
  pass(static_cast<Time>(reply.size()) * 100);  // 10 MB/s
  if (operation == VTES::kGetDumpOperation && on(kQuietAfterSync) && !quiet_) {
    // Transactions after the dump's, while the dump is on its way; then nothing more.
    const uint64_t n = between(1, 4);
    for (uint64_t i = 0; i < n; ++i) commit();
    quiet_ = true;
    pass(between(10 * kMs, 30 * kMs));
  }
  const auto n = static_cast<uint32_t>(reply.size());
  auto buffer = std::make_unique<VType::DynamicMemoryBuffer>(n + 1);
  std::copy(reply.begin(), reply.end(), buffer->data());
  buffer->set_length(n);
  return std::make_unique<VType::MemorySource>(std::move(buffer));
}

// --- the service -----------------------------------------------------------------------

void World::commit() {
  // While a broken dump is under way the service commits nothing, so that the replica's
  // number from the broken dump still matches on the next attempt.
  if (quiet_ || broken_dumps_ != 0 || refuse_auth_) return;
  const Rows rows = service_->rows();
  std::vector<VPeer::DbService::Pair> inserts;
  std::vector<uint64_t> erases;
  const uint64_t n = between(0, max_changes_);
  for (uint64_t i = 0; i < n; ++i) {
    if (!rows.empty() && chance(0.4)) {
      auto it = rows.begin();
      std::advance(it, static_cast<long>(below(rows.size())));
      if (std::find(erases.begin(), erases.end(), it->first) == erases.end())
        erases.push_back(it->first);
    } else {
      const uint32_t k = names_++ % kNamePool;
      // Long names: a damaged block of a message is more often inside a name than across
      // a length.
      inserts.push_back(
          {"Sim::ClassWithARatherLongName" + std::to_string(1000 + k), "VBase::Object"});
    }
  }
  service_->commit(inserts, erases);
  ++result_.transactions;
}

void World::schedule_commit() {
  const double rate = faulty() ? commit_rate_ : 0.7;
  const auto gap = static_cast<Time>(std::exponential_distribution<double>(rate)(rng_) * 1e9);
  at(world_q_, now() + gap + 1000, "commit", [this] {
    // Half the services go quiet once the faults stop: what the replica missed must then
    // come through repairs or a sync, not with the next transaction.
    if (!faulty() && quiet_after_faults_) return;
    commit();
    if (!quiet_) schedule_commit();
  });
}

void World::restart_session() { service_->restart_session(); }

void World::restart_service() {
  VAuth::random_bytes(key_.data(), 16);
  ++key_epoch_;
  service_->set_read_key(key_);
  service_->restart_service(rows_);
}

bool World::client_will_notice() {
  if (in_call_ || partitioned_) return false;
  VIO::LargeSRMReceiver* r = transport_->receiver();
  if (r == nullptr) return false;
  const VIO::SRMReceiverState st = r->receiver().impl().TEST_state();
  return st.queued == 0 && st.nak_to == 0 && st.nak_count == 0;
}

void World::schedule_restart() {
  at(world_q_, now() + between(2 * kSecond, 8 * kSecond), "restart", [this] {
    if (!faulty()) return;
    if (chance(0.5)) {
      restart_session();
    } else if (on(kCloseRestarts) || client_will_notice()) {
      restart_service();
    }
    schedule_restart();
  });
}

void World::break_dump_at(Time t) {
  at(world_q_, t, "break the next dump", [this] {
    if (!client_will_notice()) {
      break_dump_at(now() + 100 * kMs);
      return;
    }
    broken_dumps_ = 2;
    restart_service();
  });
}

// Hostile datagram kinds.
enum Hostile : uint32_t {
  kForeignData,
  kForeignPulse,
  kHugeSequence,
  kNav,
  kForgedAhead,  // after a forged PULSE window: DATA of the session just ahead
  kHostileKinds,
};

constexpr VIO::InetAddress kHostileSource{0x6300000a, 0x3930};  // 10.0.0.99:12345

void World::hostile(uint32_t kind, uint32_t i, const VIO::Id& foreign) {
  VIO::SRMPacketHeader h = sender_->header(sender_->next_seq());
  h.source = kHostileSource;
  Bytes payload;
  VIO::SRMPacketType type = VIO::SRMPacketType::data;
  switch (kind) {
    case kForeignData:
      h.session = foreign;
      h.sequence = static_cast<uint32_t>(below(50)) + 1;
      payload.assign(40, 0x55);
      break;
    case kForeignPulse:
      h.session = foreign;
      type = VIO::SRMPacketType::pulse;
      payload.assign(4, 0x7f);
      break;
    case kHugeSequence:
      h.sequence += 0x40000000u + static_cast<uint32_t>(below(1000));
      payload.assign(40, 0x66);
      break;
    case kNav:
      h.sequence += static_cast<uint32_t>(below(5));
      type = VIO::SRMPacketType::nav;
      break;
    default:
      if (i == 0) {
        type = VIO::SRMPacketType::pulse;
        payload = {0x7f, 0xff, 0xff, 0xff};
      } else {
        h.sequence += 1 + i;
        payload.assign(8192, static_cast<uint8_t>(i));
      }
      break;
  }
  Bytes datagram = VIO::srm_datagram(h, type, payload);
  at(client_q_, now(), "hostile datagram", [this, datagram] { receive(datagram, kHostileSource); });
}

void World::schedule_hostile_flood(Time start) {
  at(world_q_, start, "hostile flood", [this] {
    const auto kind = static_cast<uint32_t>(below(kHostileKinds));
    const uint32_t count = kind == kForgedAhead ? 2500 : static_cast<uint32_t>(between(50, 300));
    const Time spacing = kind == kForgedAhead ? 20'000 : between(kMs, 4 * kMs);
    const VIO::Id foreign = fresh_id();
    floods_.push_back({now(), now() + spacing * count + 3 * kSecond, result_.resyncs, count});
    for (uint32_t i = 0; i < count; ++i) {
      at(world_q_, now() + spacing * i, "hostile send",
         [this, kind, i, foreign] { hostile(kind, i, foreign); });
    }
  });
}

// --- the checks ------------------------------------------------------------------------

bool World::caught_up() {
  return client_->in_step() &&
         replica_.database().locked_transaction_number() == service_->transaction_number();
}

void World::check() {
  if (!synced_ || stop_) return;
  VTES::Database& db = replica_.database();
  if (client_->in_step() && client_->resync_due() != 0) {
    fail("safety: the client counts itself in step while a sync is requested");
    return;
  }
  if (client_->in_step()) {
    VTES::DatabaseState state;
    size_t entries = 0;
    {
      VTES::ReadGuard guard(db);
      state = db.state();
      entries = replica_.cache()->_pair_idx.size();
    }
    if (state != checked_) {
      const uint64_t n = state.transaction_number;
      const std::optional<VPeer::ContentAt> at = service_->content_at(n);
      std::ostringstream why;
      if (!at) {
        why << "safety: the replica counts itself in step at transaction " << n
            << ", which the service never had (service at " << service_->transaction_number()
            << ")";
        fail(why.str());
        return;
      }
      if (state.content_checksum != at->checksum) {
        why << "safety: the replica counts itself in step at transaction " << n
            << " but its content differs from the service's at " << n << " (service " << at->rows
            << " rows then; service now at " << service_->transaction_number() << ")";
        fail(why.str());
        return;
      }
      if (entries != at->rows) {
        why << "safety: the pair index holds " << entries << " entries for " << at->rows
            << " rows at transaction " << n;
        fail(why.str());
        return;
      }
      checked_ = state;
    }
  }
  if (VIO::LargeSRMReceiver* r = transport_->receiver()) {
    const VIO::SRMReceiverState s = r->receiver().impl().TEST_state();
    if (s.queued > static_cast<uint64_t>(VConfig::params::srm_max_queue_packets.get()) ||
        s.queued_bytes > static_cast<uint64_t>(VConfig::params::srm_max_queue_bytes.get())) {
      std::ostringstream why;
      why << "cost: the receiver queues " << s.queued << " packets, " << s.queued_bytes
          << " bytes (window " << s.repair_window << ")";
      fail(why.str());
      return;
    }
  }
  for (auto it = floods_.begin(); it != floods_.end();) {
    if (now() < it->judge) {
      ++it;
      continue;
    }
    // Syncs start at least an interval apart: what may have started since the flood's
    // first datagram.
    const Time interval = VThread::from_seconds(VConfig::params::database_resync_interval.get());
    const uint64_t bound = static_cast<uint64_t>((now() - it->start) / interval) + 1;
    const uint64_t syncs = result_.resyncs - it->syncs;
    if (syncs > bound) {
      std::ostringstream why;
      why << "cost: a flood of " << it->packets << " hostile datagrams started " << syncs
          << " synchronisations (at most " << bound << ")";
      fail(why.str());
      return;
    }
    it = floods_.erase(it);
  }
  if (now() > end_) {
    std::ostringstream why;
    why << "liveness: not in step " << VThread::to_seconds(now() - fault_end_)
        << " s after the faults stopped (replica at " << db.locked_transaction_number()
        << ", service at " << service_->transaction_number() << ")";
    if (VIO::LargeSRMReceiver* r = transport_->receiver())
      why << ", receiver queue " << r->receiver().impl().TEST_state().queued << " packets";
    fail(why.str());
  }
}

void World::check_kept_checksums() {
  const Rows rows = replica_rows(replica_);
  const VTES::DatabaseState state = replica_.database().locked_state();
  if (content_digest(rows) != state.content_checksum) {
    std::ostringstream why;
    why << "safety: the replica's kept content checksum at " << state.transaction_number
        << " is not that of its " << rows.size() << " rows";
    fail(why.str());
    return;
  }
  if (content_digest(service_->rows()) != service_->content().checksum)
    fail("safety: the service's kept content checksum is not that of its rows");
}

void World::step() {
  // The resync thread's sync, when it is due before anything else happens.
  const Time next = std::min(client_q_.empty() ? end_ * 2 : client_q_.begin()->first.first,
                             world_q_.empty() ? end_ * 2 : world_q_.begin()->first.first);
  if (resync_at_ != 0 && resync_at_ <= next) {
    advance_to(resync_at_);
    run_resync();
  } else {
    const bool client_first =
        !client_q_.empty() &&
        (world_q_.empty() || client_q_.begin()->first <= world_q_.begin()->first);
    run_event(client_first ? client_q_ : world_q_);
  }
  schedule_resync();
}

Result World::run() {
  // The schedule of this run.
  schedule_commit();
  for (Time t = start_ + kPulse; t < end_ + kPulse; t += kPulse)
    at(world_q_, t, "pulse", [this] { sender_->pulse(); });
  tick_at(start_ + kTick);
  if (on(kRestarts | kLateOldSession)) schedule_restart();
  if (on(kPartitions)) {
    const uint64_t n = between(1, 3);
    for (uint64_t i = 0; i < n; ++i) {
      const Time begin = start_ + between(kSecond, fault_end_ - start_ - 2 * kSecond);
      const Time end = std::min(fault_end_, begin + between(300 * kMs, 12 * kSecond));
      at(world_q_, begin, "partition", [this] { partitioned_ = true; });
      at(world_q_, end, "partition ends", [this] { partitioned_ = false; });
    }
  }
  if (on(kCloseRestarts)) {
    const uint64_t n = between(1, 3);
    for (uint64_t i = 0; i < n; ++i) {
      const Time first = start_ + between(kSecond, fault_end_ - start_ - kSecond);
      at(world_q_, first, "service restart", [this] { restart_service(); });
      at(world_q_, first + between(3 * kMs, 15 * kMs), "service restart again",
         [this] { restart_service(); });
    }
  }
  if (on(kBrokenDumps)) {
    if (chance(0.5)) broken_dumps_ = 2;  // the first synchronisation's dump
    const uint64_t n = between(1, 3);
    for (uint64_t i = 0; i < n; ++i)
      break_dump_at(start_ + between(kSecond, fault_end_ - start_ - kSecond));
  }
  if (on(kHostileFloods)) {
    const uint64_t n = between(1, 2);
    for (uint64_t i = 0; i < n; ++i)
      schedule_hostile_flood(start_ + between(2 * kSecond, fault_end_ - start_ - 4 * kSecond));
  }
  // When the faults stop.
  at(world_q_, fault_end_, "faults stop", [this] {
    partitioned_ = false;
    broken_dumps_ = 0;
    refuse_auth_ = false;
  });

  // The first synchronisation, as the program's start runs it.
  client_call([&] {
    in_sync_ = true;
    while (!stop_ && !client_->sync()) pass(kSecond);
    in_sync_ = false;
  });
  synced_ = true;
  schedule_resync();
  check();

  while (!stop_ && result_.step < kMaxSteps) {
    step();
    check();
    if (stop_) break;
    // Done once the faults are over, the client is in step with the service's latest
    // transaction and the service has settled.
    if (now() > fault_end_ + 2 * kSecond && caught_up() && floods_.empty()) {
      check_kept_checksums();
      break;
    }
  }
  if (result_.ok && result_.step >= kMaxSteps) fail("runaway: too many steps");
  if (result_.seconds == 0) result_.seconds = VThread::to_seconds(now() - start_);
  result_.trace.assign(trace_.begin(), trace_.end());
  return result_;
}

}  // namespace

Result run(uint64_t seed, const Options& options) {
  World world(seed, options);
  return world.run();
}

std::string describe(const Result& r) {
  std::ostringstream out;
  out << "seed " << r.seed;
  if (r.ok) {
    out << " ok";
  } else {
    out << " step " << r.step << " at " << r.seconds << " s: " << r.failure;
  }
  out << " (" << r.transactions << " transactions, " << r.syncs << " syncs, " << r.dumps
      << " dumps, " << r.authentications << " authentications, " << r.datagrams << " datagrams, "
      << r.step << " steps)";
  return out.str();
}

}  // namespace VSim
