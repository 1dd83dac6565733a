#include "vornhalt/peer/db_service.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include "vornhalt/auth/cipher_sink.h"
#include "vornhalt/tes/change.h"
#include "vornhalt/tes/client_messages.h"
#include "vornhalt/tes/row_digest.h"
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

// A row of the Inherits table as the stream and the dump carry it: its two names.
bool put_row(VType::Sink& sink, const std::string& first, const std::string& second) {
  put_name(sink, first);
  put_name(sink, second);
  return sink.ok();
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

// A row of the Inherits table as the stream carries it.
struct NameRow {
  std::string first;
  std::string second;

  bool write(VType::Sink& sink) const { return put_row(sink, first, second); }
  bool read(VType::Source& source) { return get_name(source, first) && get_name(source, second); }
};

// A held row, for its digest (without copying its names).
struct HeldRow {
  const std::string& first;
  const std::string& second;

  bool write(VType::Sink& sink) const { return put_row(sink, first, second); }
};

uint64_t digest(uint64_t id, const DbService::Pair& row) {
  return VTES::row_digest(id, HeldRow{row.first, row.second});
}

// The sum of the rows' digests, as a row store keeps it.
uint64_t digest_sum(const std::map<uint64_t, DbService::Pair>& rows) {
  uint64_t sum = 0;
  for (const auto& [id, row] : rows) sum += digest(id, row);
  return sum;
}

// A row whose first name is longer than any reader takes: reading it fails there.
struct OverlongRow {
  bool write(VType::Sink& sink) const {
    const std::string name(256, 'x');
    sink.put_uint16(257);
    sink.put_bytes(static_cast<uint32_t>(name.size()), name.data());
    sink.put_uint8(0);
    return sink.ok();
  }
  bool read(VType::Source& source) {
    source.set_error(VType::Source::kReadProtocolError);
    return false;
  }
};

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
  recount_rows();
  remember_content();
}

std::string ContentAt::text() const {
  return std::to_string(transaction_number) + " " + std::to_string(rows) + " " +
         std::to_string(checksum);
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

Bytes DbService::transaction_message(uint64_t number, const std::vector<Change>& changes) {
  std::vector<std::unique_ptr<VTES::BaseChange>> records;
  for (const Change& c : changes) {
    if (c.garbled) {
      records.push_back(
          std::make_unique<VTES::Change<OverlongRow>>(c.table, VTES::kInsertChange, c.id));
    } else {
      records.push_back(std::make_unique<VTES::Change<NameRow>>(
          c.table, c.kind, c.id, NameRow{c.row.first, c.row.second}));
    }
  }
  std::vector<const VTES::BaseChange*> list;
  for (const auto& r : records) list.push_back(r.get());
  VType::DynamicMemoryBuffer buffer(256);
  {
    VType::MemorySink sink(&buffer, false);
    VTES::write_transaction_message(sink, number, read_key_, list);
  }
  return bytes_of(buffer);
}

void DbService::apply_and_send(const std::vector<Change>& changes) {
  Bytes message = transaction_message(transaction_number_, changes);
  apply(changes);
  sender_.send(message);
}

void DbService::apply(const std::vector<Change>& changes) {
  for (const Change& c : changes) {
    if (c.table != 0) continue;  // the service keeps the Inherits table only
    if (c.kind == kInsert) {
      ids_.emplace(c.row, c.id);
      add_edge(c.row);
      if (rows_.emplace(c.id, c.row).second) row_sum_ += digest(c.id, c.row);
    } else {
      ids_.erase(c.row);
      remove_edge(c.row);
      if (auto it = rows_.find(c.id); it != rows_.end()) {
        row_sum_ -= digest(it->first, it->second);
        rows_.erase(it);
      }
    }
  }
  ++transaction_number_;
  remember_content();
}

void DbService::recount_rows() { row_sum_ = digest_sum(rows_); }

ContentAt DbService::content_locked() {
  return {transaction_number_, rows_.size(), VTES::table_checksum_part(0, row_sum_)};
}

void DbService::remember_content() {
  // Numbers only grow; a number noted again (a state replaced at the same number)
  // keeps its latest content.
  if (!history_.empty() && history_.back().transaction_number >= transaction_number_)
    history_.pop_back();
  history_.push_back(content_locked());
  if (history_.size() > kChecksumHistory) history_.pop_front();
  if (content_observer_) content_observer_(history_.back());
}

void DbService::set_content_observer(std::function<void(const ContentAt&)> observer) {
  VThread::ScopedLock hold(mutex_);
  content_observer_ = std::move(observer);
}

ContentAt DbService::content() {
  VThread::ScopedLock hold(mutex_);
  return content_locked();
}

std::optional<ContentAt> DbService::content_at(uint64_t n) {
  VThread::ScopedLock hold(mutex_);
  auto it = std::lower_bound(
      history_.begin(), history_.end(), n,
      [](const ContentAt& c, uint64_t number) { return c.transaction_number < number; });
  if (it == history_.end() || it->transaction_number != n) return std::nullopt;
  return *it;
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
    put_row(sink, row.first, row.second);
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
    recount_rows();
    transaction_number_ += 100000;
    remember_content();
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
      ++updates_;
      last_update_ = pairs;
      std::sort(last_update_.begin(), last_update_.end());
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
  if (verb == "send-transaction") return send_transaction(words);
  if (verb == "send-kind") {
    unsigned kind = 0;
    if (!(words >> kind) || kind > 255) return "usage: send-kind K";
    VThread::ScopedLock hold(mutex_);
    Bytes message = transaction_message(transaction_number_, {{kInsert, next_id_, fresh_pair()}});
    message[0] = static_cast<uint8_t>(kind);
    sender_.send(message);
    return "ok";
  }
  if (verb == "updates") {
    VThread::ScopedLock hold(mutex_);
    std::string out = "count " + std::to_string(updates_);
    if (updates_ > 0) out += " last";
    for (const Pair& p : last_update_) out += " " + p.first + ">" + p.second;
    return out;
  }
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
  if (verb == "checksum") return content().text();
  if (verb == "checksum_at") {
    uint64_t n = 0;
    if (!(words >> n)) return "usage: checksum_at N";
    const std::optional<ContentAt> at = content_at(n);
    return at ? at->text() : "unknown " + std::to_string(n);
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

std::string DbService::send_transaction(std::istream& words) {
  constexpr const char* kUsage =
      "usage: send-transaction [--apply] OFFSET [insert|insert@TABLE|garbled ...]";
  std::string word;
  bool apply_it = false;
  if (!(words >> word)) return kUsage;
  if (word == "--apply") {
    apply_it = true;
    if (!(words >> word)) return kUsage;
  }
  int64_t offset = 0;
  const char* end = word.data() + word.size();
  const char* start = word.data() + (!word.empty() && word[0] == '+' ? 1 : 0);
  if (std::from_chars(start, end, offset).ptr != end || offset < -1000000000 || offset > 1000000000)
    return kUsage;
  std::vector<std::string> tokens;
  while (tokens.size() <= 100 && words >> word) tokens.push_back(word);
  if (tokens.size() > 100) return kUsage;

  VThread::ScopedLock hold(mutex_);
  if (offset < 0 && static_cast<uint64_t>(-offset) > transaction_number_)
    return "offset before transaction 0";
  std::vector<Change> changes;
  uint64_t id = next_id_;
  bool garbled = false;
  for (const std::string& token : tokens) {
    Change c{kInsert, id++, fresh_pair()};
    if (token == "garbled") {
      c.garbled = garbled = true;
    } else if (token.rfind("insert@", 0) == 0) {
      const char* t = token.data() + 7;
      const char* t_end = token.data() + token.size();
      if (t == t_end || std::from_chars(t, t_end, c.table).ptr != t_end) return kUsage;
    } else if (token != "insert") {
      return kUsage;
    }
    changes.push_back(std::move(c));
  }
  if (apply_it && garbled) return "--apply takes no garbled change";
  const Bytes message =
      transaction_message(transaction_number_ + static_cast<uint64_t>(offset), changes);
  if (apply_it) {
    apply(changes);
    next_id_ = id;
  }
  sender_.send(message);
  return "ok";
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
  auto note_behind = [this](uint64_t behind) {
    stream_behind_.store(behind);
    if (behind > stream_most_behind_.load()) stream_most_behind_.store(behind);
  };
  while (done < total && !stream_stop_.load()) {
    const VThread::Time now = VThread::now();
    if (now >= end) {
      // A sender slower than the rate, or woken late: what it managed is reported, and
      // what fell due and was not sent counts as behind.
      note_behind(total - done);
      break;
    }
    // The first transaction is due at once, the next ones every 1/rate seconds.
    const uint64_t due =
        std::min(total, static_cast<uint64_t>(static_cast<double>(now - start) * per_ns) + 1);
    if (done < due) {
      stream_step(plan.changes, plan.window);
      ++done;
      stream_last_.store(VThread::now());
      stream_committed_.store(done);
      note_behind(due - done);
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

uint64_t DbService::content_checksum(const std::map<uint64_t, Pair>& rows) {
  return VTES::table_checksum_part(0, digest_sum(rows));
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
