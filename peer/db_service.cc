#include "vornhalt/peer/db_service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include "vornhalt/auth/cipher_sink.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VPeer {
namespace {

constexpr const char* kAssertMethod = "VTESInternal::DB::assert_inheritance";
constexpr uint8_t kInsert = 0;

// A class name as the tables store it: 16-bit length counting a zero byte, the bytes,
// the zero. Names are cut to 255 characters.
void put_name(VType::Sink& sink, const std::string& name) {
  const std::string text = name.substr(0, 255);
  sink.put_uint16(static_cast<uint16_t>(text.size() + 1));
  sink.put_bytes(static_cast<uint32_t>(text.size()), text.data());
  sink.put_uint8(0);
}

bool get_name(VType::Source& source, std::string& name) {
  uint16_t length = 0;
  if (!source.get_uint16(length)) return false;
  if (length > 256) {
    source.set_error(VType::Source::kReadProtocolError);
    return false;
  }
  char bytes[256];
  if (!source.get_bytes(length, bytes)) return false;
  // Kept as received, zero bytes and all, as the client's replica keeps it.
  name.assign(bytes, length == 0 ? 0 : length - 1);
  return true;
}

Bytes bytes_of(const VType::MemoryBuffer& b) { return {b.data(), b.data() + b.length()}; }

}  // namespace

StreamSender::~StreamSender() = default;

DbService::DbService(const DbServiceOptions& options, const VAuth::SecureBuffer& read_key,
                     StreamSender& sender)
    : options_(options), sender_(sender) {
  VThread::ScopedLock hold(mutex_);
  read_key_ = VAuth::make_encrypter(VAuth::kCipherAES, read_key);
  transaction_number_ = 1000;
  if (!options_.rows_file.empty()) {
    loaded_ = load_file(options_.rows_file);
    if (!loaded_) {
      rows_.clear();
      ids_.clear();
      edges_.clear();
    }
  } else {
    generate(options_.generated_rows);
  }
}

DbService::~DbService() { stop_stream(); }

void DbService::add_edge(const Pair& p) { edges_[p.first].push_back(p.second); }

void DbService::remove_edge(const Pair& p) {
  auto it = edges_.find(p.first);
  if (it == edges_.end()) return;
  auto& bases = it->second;
  auto b = std::find(bases.begin(), bases.end(), p.second);
  if (b != bases.end()) bases.erase(b);
  if (bases.empty()) edges_.erase(it);
}

void DbService::generate(uint64_t count) {
  rows_.clear();
  ids_.clear();
  edges_.clear();
  stream_rows_.clear();
  next_id_ = 1;
  // A binary tree of classes under the root: acyclic by construction.
  for (uint64_t i = 0; i < count; ++i) {
    Pair p{"Gen::C" + std::to_string(i),
           i == 0 ? "VBase::Object" : "Gen::C" + std::to_string((i - 1) / 2)};
    const uint64_t id = next_id_++;
    ids_.emplace(p, id);
    add_edge(p);
    rows_.emplace(id, std::move(p));
  }
}

bool DbService::load_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    Pair p;
    if (!(words >> p.first)) continue;  // blank line
    if (p.first[0] == '#') continue;
    if (!(words >> p.second)) return false;
    if (ids_.count(p) != 0) continue;
    const uint64_t id = next_id_++;
    ids_.emplace(p, id);
    add_edge(p);
    rows_.emplace(id, std::move(p));
  }
  return !cyclic_with({});
}

bool DbService::cyclic_with(const std::vector<Pair>& extra) {
  // Colouring depth-first search over every node of the graph with the extra edges,
  // iterative so that long chains do not exhaust the stack.
  std::unordered_map<std::string, std::vector<std::string>> more;
  for (const Pair& p : extra) more[p.first].push_back(p.second);
  enum Colour : uint8_t { kWhite, kGrey, kBlack };
  std::unordered_map<std::string, Colour> colour;
  const auto* edges = &edges_;
  auto bases_of = [&](const std::string& node, size_t i, const std::string*& next) {
    auto e = edges->find(node);
    const size_t own = e == edges->end() ? 0 : e->second.size();
    if (i < own) {
      next = &e->second[i];
      return true;
    }
    auto m = more.find(node);
    if (m == more.end() || i - own >= m->second.size()) return false;
    next = &m->second[i - own];
    return true;
  };
  std::vector<std::pair<const std::string*, size_t>> stack;
  auto visit = [&](const std::string& start) {
    if (colour[start] != kWhite) return false;
    colour[start] = kGrey;
    stack.push_back({&start, 0});
    while (!stack.empty()) {
      auto& [node, i] = stack.back();
      const std::string* next = nullptr;
      if (!bases_of(*node, i++, next)) {
        colour[*node] = kBlack;
        stack.pop_back();
        continue;
      }
      Colour& c = colour[*next];
      if (c == kGrey) return true;
      if (c == kWhite) {
        c = kGrey;
        stack.push_back({next, 0});
      }
    }
    return false;
  };
  for (const auto& [node, bases] : edges_) {
    if (visit(node)) return true;
  }
  for (const auto& [node, bases] : more) {
    if (visit(node)) return true;
  }
  return false;
}

void DbService::apply_and_send(const std::vector<Change>& changes) {
  VType::DynamicMemoryBuffer buffer(256);
  {
    VType::MemorySink sink(&buffer, false);
    sink.put_uint8(VTES::kTransactionMessage);
    sink.put_uint64(transaction_number_);
    VAuth::CipherSink body(sink, read_key_);
    for (const Change& c : changes) {
      body.put_bool(true);
      body.put_begin();
      body.put_uint32(0);  // the Inherits table
      body.put_uint8(c.kind);
      body.put_uint64(c.id);
      put_name(body, c.row.first);
      put_name(body, c.row.second);
      body.put_end();
    }
    body.put_bool(false);
    body.finish();
  }
  for (const Change& c : changes) {
    if (c.kind == kInsert) {
      ids_.emplace(c.row, c.id);
      add_edge(c.row);
      rows_.emplace(c.id, c.row);
    } else {
      ids_.erase(c.row);
      remove_edge(c.row);
      rows_.erase(c.id);
    }
  }
  ++transaction_number_;
  sender_.send(bytes_of(buffer));
}

bool DbService::assert_inheritance(const std::vector<Pair>& pairs) {
  VThread::ScopedLock hold(mutex_);
  return assert_locked(pairs);
}

bool DbService::assert_locked(const std::vector<Pair>& pairs) {
  std::vector<Pair> fresh;
  for (const Pair& p : pairs) {
    if (ids_.count(p) == 0 && std::find(fresh.begin(), fresh.end(), p) == fresh.end())
      fresh.push_back(p);
  }
  if (fresh.empty()) return true;
  if (cyclic_with(fresh)) return false;
  std::vector<Change> changes;
  for (const Pair& p : fresh) changes.push_back({kInsert, next_id_++, p});
  apply_and_send(changes);
  return true;
}

bool DbService::commit(const std::vector<Pair>& inserts, const std::vector<uint64_t>& erases) {
  VThread::ScopedLock hold(mutex_);
  std::vector<Change> changes;
  for (uint64_t id : erases) {
    auto it = rows_.find(id);
    if (it == rows_.end()) return false;
    changes.push_back({1, id, it->second});
  }
  for (const Pair& p : inserts) {
    if (ids_.count(p) != 0) continue;
    changes.push_back({kInsert, next_id_++, p});
  }
  apply_and_send(changes);
  return true;
}

void DbService::write_dump(VType::Sink& sink) {
  sink.put_uint64(transaction_number_);
  sink.put_begin();
  sink.put_uint32(static_cast<uint32_t>(rows_.size()));
  for (const auto& [id, row] : rows_) {
    sink.put_uint64(id);
    put_name(sink, row.first);
    put_name(sink, row.second);
  }
  sink.put_end();
}

void DbService::establish() {
  VThread::ScopedLock hold(mutex_);
  VType::DynamicMemoryBuffer buffer(1024);
  {
    VType::MemorySink sink(&buffer, false);
    sink.put_uint8(VTES::kEstablishMessage);
    VAuth::CipherSink body(sink, read_key_);
    write_dump(body);
    body.finish();
  }
  sender_.send(bytes_of(buffer));
}

void DbService::restart_session() {
  sender_.new_session();
  establish();
}

void DbService::restart_service(uint64_t rows) {
  {
    VThread::ScopedLock hold(mutex_);
    generate(rows);
    transaction_number_ += 100000;
  }
  sender_.new_session();
}

std::optional<Bytes> DbService::handle(int32_t operation, VType::Source& payload,
                                       int32_t permission) {
  VThread::ScopedLock hold(mutex_);
  VType::DynamicMemoryBuffer buffer(operation == VTES::kGetDumpOperation ? 1 << 16 : 256);
  VType::MemorySink sink(&buffer, false);
  switch (operation) {
    case VTES::kGetGroupOperation: {
      VTES::GroupReply reply;
      reply.head = {options_.group, transaction_number_, options_.schema_version};
      reply.position = sender_.position();
      reply.hints = options_.hints;
      reply.write(sink);
      break;
    }
    case VTES::kGetDumpOperation:
      write_dump(sink);
      sender_.position().write(sink);
      break;
    case VTES::kUpdateOperation: {
      if (permission < kUpdatePermission) return std::nullopt;
      std::string method;
      if (!get_name(payload, method) || method != kAssertMethod) return std::nullopt;
      uint32_t count = 0;
      if (!payload.expect_begin() || !payload.get_uint32(count) || count > payload.available() / 4)
        return std::nullopt;
      std::vector<Pair> pairs(count);
      for (Pair& p : pairs) {
        if (!get_name(payload, p.first) || !get_name(payload, p.second)) return std::nullopt;
      }
      if (!payload.expect_end()) return std::nullopt;
      sink.put_bool(assert_locked(pairs));
      break;
    }
    default:
      return std::nullopt;
  }
  if (!sink.ok()) return std::nullopt;
  return bytes_of(buffer);
}

void DbService::set_read_key(const VAuth::SecureBuffer& read_key) {
  VThread::ScopedLock hold(mutex_);
  read_key_ = VAuth::make_encrypter(VAuth::kCipherAES, read_key);
}

std::string DbService::control(const std::string& command) {
  std::istringstream words(command);
  std::string verb;
  words >> verb;
  if (verb == "insert") {
    Pair p;
    if (!(words >> p.first >> p.second)) return "usage: insert DERIVED BASE";
    return assert_inheritance({p}) ? "ok" : "refused: cycle";
  }
  if (verb == "erase") {
    uint64_t id = 0;
    if (!(words >> id)) return "usage: erase ID";
    return commit({}, {id}) ? "ok" : "no such row";
  }
  if (verb == "commit") {
    uint64_t n = 0, k = 0;
    if (!(words >> n >> k) || n > 1000000 || k > 10000) return "usage: commit N K";
    for (uint64_t t = 0; t < n; ++t) {
      std::vector<Pair> inserts;
      {
        VThread::ScopedLock hold(mutex_);
        for (uint64_t c = 0; c < k; ++c) inserts.push_back(fresh_pair());
      }
      commit(inserts, {});
    }
    return "ok";
  }
  if (verb == "stream") return stream_command(words);
  if (verb == "establish") {
    establish();
    return "ok";
  }
  if (verb == "restart-session") {
    restart_session();
    return "ok";
  }
  if (verb == "restart-service") {
    uint64_t rows = 0;
    if (!(words >> rows)) return "usage: restart-service ROWS";
    restart_service(rows);
    return "ok";
  }
  if (verb == "checksum") {
    VThread::ScopedLock hold(mutex_);
    return std::to_string(transaction_number_) + " " + std::to_string(rows_.size()) + " " +
           std::to_string(row_checksum(rows_));
  }
  if (verb == "schema") {
    uint64_t version = 0;
    if (!(words >> version)) return "usage: schema VERSION";
    VThread::ScopedLock hold(mutex_);
    options_.schema_version = version;
    return "ok";
  }
  if (verb == "status") {
    VThread::ScopedLock hold(mutex_);
    return "transaction " + std::to_string(transaction_number_) + " rows " +
           std::to_string(rows_.size());
  }
  return "unknown command";
}

DbService::Pair DbService::fresh_pair() {
  Pair p;
  do {
    p = {"Peer::T" + std::to_string(fresh_++), "VBase::Object"};
  } while (ids_.count(p) != 0);
  return p;
}

std::string DbService::stream_command(std::istream& words) {
  std::string first;
  words >> first;
  if (first == "stop") {
    stop_stream();
    return "ok";
  }
  if (first == "status") {
    const StreamState s = stream_state();
    std::ostringstream seconds;
    seconds.precision(6);
    seconds << std::fixed << s.seconds;
    return "running " + std::to_string(s.running ? 1 : 0) + " committed " +
           std::to_string(s.committed) + " behind " + std::to_string(s.behind) + " most_behind " +
           std::to_string(s.most_behind) + " seconds " + seconds.str() + " transaction " +
           std::to_string(transaction_number());
  }
  StreamPlan plan;
  std::istringstream rate(first);
  // Bounded in rate, size and time: the stream is a load for loopback tests.
  if (!(rate >> plan.rate) || !(words >> plan.changes >> plan.seconds) || !(plan.rate > 0) ||
      plan.rate > 1e6 || plan.changes == 0 || plan.changes > 10000 || !(plan.seconds > 0) ||
      plan.seconds > 600)
    return "usage: stream RATE K SECONDS [WINDOW] | stream stop | stream status";
  uint64_t window = 0;
  if (words >> window) plan.window = window;
  start_stream(plan);
  return "ok";
}

void DbService::start_stream(const StreamPlan& plan) {
  std::lock_guard l(stream_lock_);
  stream_stop_.store(true);
  if (stream_thread_.joinable()) stream_thread_.join();
  stream_stop_.store(false);
  stream_committed_.store(0);
  stream_behind_.store(0);
  stream_most_behind_.store(0);
  stream_start_.store(VThread::now());
  stream_last_.store(stream_start_.load());
  stream_running_.store(true);
  stream_thread_ = std::thread([this, plan] { run_stream(plan); });
}

void DbService::stop_stream() {
  std::lock_guard l(stream_lock_);
  stream_stop_.store(true);
  if (stream_thread_.joinable()) stream_thread_.join();
}

DbService::StreamState DbService::stream_state() const {
  return {stream_running_.load(), stream_committed_.load(), stream_behind_.load(),
          stream_most_behind_.load(),
          static_cast<double>(stream_last_.load() - stream_start_.load()) / 1e9};
}

void DbService::run_stream(StreamPlan plan) {
  const VThread::Time start = stream_start_.load();
  const VThread::Time end = start + VThread::from_seconds(plan.seconds);
  const auto total = static_cast<uint64_t>(std::llround(plan.rate * plan.seconds));
  const double per_ns = plan.rate / 1e9;
  uint64_t done = 0;
  while (done < total && !stream_stop_.load()) {
    const VThread::Time now = VThread::now();
    if (now >= end) break;  // a sender slower than the rate: what it managed is reported
    // The first transaction is due at once, the next ones every 1/rate seconds.
    const uint64_t due =
        std::min(total, static_cast<uint64_t>(static_cast<double>(now - start) * per_ns) + 1);
    if (done < due) {
      stream_step(plan.changes, plan.window);
      ++done;
      stream_last_.store(VThread::now());
      stream_committed_.store(done);
      const uint64_t behind = due - done;
      stream_behind_.store(behind);
      if (behind > stream_most_behind_.load()) stream_most_behind_.store(behind);
      continue;
    }
    // Until the next one is due, at most a millisecond (VThread::sleep counts whole
    // milliseconds and yields for less, so shorter waits sleep here).
    const auto next = start + static_cast<VThread::Time>(static_cast<double>(done) / per_ns);
    std::this_thread::sleep_for(
        std::chrono::nanoseconds(std::clamp<VThread::Time>(next - now, 0, 1'000'000)));
  }
  stream_running_.store(false);
}

void DbService::stream_step(uint32_t changes, uint64_t window) {
  VThread::ScopedLock hold(mutex_);
  std::vector<Change> out;
  uint32_t erases = stream_rows_.size() >= window ? changes / 2 : 0;
  while (erases > 0 && !stream_rows_.empty()) {
    const uint64_t id = stream_rows_.front();
    stream_rows_.pop_front();
    auto it = rows_.find(id);
    if (it == rows_.end()) continue;  // erased meanwhile by a command
    out.push_back({1, id, it->second});
    --erases;
  }
  while (out.size() < changes) {
    out.push_back({kInsert, next_id_++, fresh_pair()});
    stream_rows_.push_back(out.back().id);
  }
  apply_and_send(out);
}

uint64_t DbService::row_checksum(const std::map<uint64_t, Pair>& rows) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&](const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  for (const auto& [id, row] : rows) {
    mix(&id, sizeof id);
    mix(row.first.data(), row.first.size() + 1);
    mix(row.second.data(), row.second.size() + 1);
  }
  return h;
}

uint64_t DbService::transaction_number() {
  VThread::ScopedLock hold(mutex_);
  return transaction_number_;
}

std::map<uint64_t, DbService::Pair> DbService::rows() {
  VThread::ScopedLock hold(mutex_);
  return rows_;
}

}  // namespace VPeer
