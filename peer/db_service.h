// The peer's database service: the global inheritance database.
//
// It holds the inheritance rows (loaded from a file of "derived base" lines, or
// generated), answers the client's operations (2: the group reply, 3: the dump and the
// stream's start position, 5: assert_inheritance) and multicasts every committed
// transaction on its stream as a kind-0 message, and its whole state as a kind-1
// message when it re-establishes. assert_inheritance refuses pairs that would make the
// inheritance graph cyclic.
//
// Replies are returned in clear; the authentication in front of the service
// (peer/auth_service.h) decrypts requests and encrypts replies with the key each
// request asks for. The stream's messages are encrypted here with the read key.
//
// control() takes the commands tests and demos use:
//   insert DERIVED BASE     one transaction inserting a pair
//   erase ID                one transaction erasing a row
//   commit N K              N transactions of K changes each (inserts of fresh pairs)
//   stream RATE K SECONDS [WINDOW]
//                           in the background, RATE transactions per second of K changes
//                           each for SECONDS seconds (a running stream is replaced);
//                           once WINDOW (default 10000) of the stream's own rows are
//                           held, half of each transaction's changes erase the oldest of
//                           them, so the table stops growing
//   stream stop             ends the stream at once
//   stream status           "running R committed N behind B most_behind M seconds S
//                           transaction T": whether it runs, the transactions it has
//                           committed, how far it is behind its schedule now and at most
//                           (a sender that cannot keep the rate), the time from its start
//                           to its last commit, the service's transaction number
//   establish               multicast the whole state (kind 1)
//   restart-session         a new stream session (clients resynchronise)
//   restart-service ROWS    a new state: ROWS generated rows, a new transaction
//                           number, a new session
//   status                  transaction number and row count
//   checksum                "T R C": the transaction number, the row count and the
//                           content checksum of the rows (as a replica's database
//                           computes it, tes/row_digest.h), to compare a replica with
//   checksum_at N           the same at transaction number N, for the last 10,000
//                           numbers the service had (kChecksumHistory); "unknown N"
//                           for one it did not have or no longer remembers
//   schema VERSION          announce another schema version from now on
//   updates                 "count N last DERIVED>BASE ...": the update requests read so
//                           far and the pairs of the last one, sorted
//
// Crafted stream messages, for tests of the client's edge cases; they are written as a
// commit's message is and differ from one only where the command says:
//   send-transaction [--apply] OFFSET [CHANGE ...]
//                           a kind-0 message numbered the service's next transaction
//                           number + OFFSET (signed), one change per word:
//                             insert          a fresh pair into the Inherits table
//                             insert@TABLE    the same, marked for table index TABLE
//                             garbled         a change whose row cannot be read
//                           The service's state stays as it was, unless --apply (nothing
//                           garbled): it then holds the Inherits inserts and advances its
//                           number, as a client that applies the transaction does
//                           (changes for other tables are not kept); with an OFFSET
//                           other than 0 the message misnumbers a transaction the service
//                           did commit.
//   send-kind K             a message of kind K (0-255): a one-insert transaction at the
//                           next number with its first byte replaced; the state stays
//
// Thread safety: every operation takes the service's mutex; the stream's thread commits
// through it too, one transaction at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vornhalt/auth/cipher.h"
#include "vornhalt/auth/secure_buffer.h"
#include "vornhalt/peer/request_server.h"
#include "vornhalt/port/thread_annotations.h"
#include "vornhalt/tes/client_messages.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/source.h"

namespace VPeer {

using Bytes = std::vector<uint8_t>;

// Where the stream goes: the reliable-multicast sender, or a test's loop.
class StreamSender {
 public:
  virtual ~StreamSender();
  virtual void send(const Bytes& message) = 0;
  // Where a receiver joining now starts: the next message's sequence number and the
  // session.
  virtual VTES::StartPosition position() = 0;
  virtual void new_session() = 0;
};

// The Inherits table's content at a transaction number: what the service had, and what
// a replica holds. text() is the form of the "checksum" answer, "T R C".
struct ContentAt {
  uint64_t transaction_number = 0;
  uint64_t rows = 0;
  uint64_t checksum = 0;  // a database's content checksum (tes/database.h)
  std::string text() const;
  friend bool operator==(const ContentAt&, const ContentAt&) = default;
};

// The transaction numbers whose content the service remembers.
inline constexpr size_t kChecksumHistory = 10000;

struct DbServiceOptions {
  VTES::WireAddress group;  // announced in the group reply
  uint64_t schema_version = 0;
  uint64_t generated_rows = 0;  // used when rows_file is empty
  std::string rows_file;
  VTES::BufferHints hints;
};

class DbService {
 public:
  using Pair = std::pair<std::string, std::string>;

  // `read_key` encrypts the stream (16 bytes). REQUIRES: sender outlives the service.
  DbService(const DbServiceOptions& options, const VAuth::SecureBuffer& read_key,
            StreamSender& sender);
  // Ends the stream first.
  ~DbService();
  DbService(const DbService&) = delete;
  DbService& operator=(const DbService&) = delete;

  // False when the rows file could not be read or its graph is cyclic (the service
  // then starts empty).
  bool loaded() const { return loaded_; }

  // The reply to an operation, in clear; none for an unknown operation, a request that
  // cannot be read, or an update (operation 5) from a session whose `permission` is
  // below kUpdatePermission.
  std::optional<Bytes> handle(int32_t operation, VType::Source& payload, int32_t permission);

  // The key that encrypts the stream from now on (a restarted service has new keys).
  void set_read_key(const VAuth::SecureBuffer& read_key);

  std::string control(const std::string& command);

  // Stores the pairs that are not yet held as one transaction. False, storing nothing,
  // when they would make the graph cyclic.
  bool assert_inheritance(const std::vector<Pair>& pairs);
  // One transaction; false when an id to erase is not present.
  bool commit(const std::vector<Pair>& inserts, const std::vector<uint64_t>& erases);
  void establish();
  void restart_session();

  // The steady stream of transactions ("stream" above).
  struct StreamPlan {
    double rate = 0;  // transactions per second
    uint32_t changes = 0;
    double seconds = 0;
    uint64_t window = 10000;
  };
  struct StreamState {
    bool running = false;
    uint64_t committed = 0;
    uint64_t behind = 0;
    uint64_t most_behind = 0;
    double seconds = 0;  // from the start to the last commit
  };
  // Replaces a running stream. REQUIRES: a rate, a duration and a change count above 0.
  void start_stream(const StreamPlan& plan);
  // Ends the stream and waits for its thread.
  void stop_stream();
  StreamState stream_state() const;
  void restart_service(uint64_t rows);

  uint64_t transaction_number();
  std::map<uint64_t, Pair> rows();

  // The content now (kept as transactions are committed).
  ContentAt content();
  // The content at transaction number n, while it is among the last kChecksumHistory
  // numbers the service had.
  std::optional<ContentAt> content_at(uint64_t n);
  // Called with the content at every new transaction number (a commit, a new state),
  // under the service's mutex: it must not call the service.
  void set_content_observer(std::function<void(const ContentAt&)> observer);
  // The content checksum of these rows, computed afresh.
  static uint64_t content_checksum(const std::map<uint64_t, Pair>& rows);

 private:
  struct Change {
    uint8_t kind;  // 0 insert, 1 erase
    uint64_t id;
    Pair row;
    uint32_t table = 0;    // the Inherits table; others only in crafted messages
    bool garbled = false;  // crafted: written with a row no reader can read
  };

  bool assert_locked(const std::vector<Pair>& pairs) REQUIRES(mutex_);
  void generate(uint64_t count) REQUIRES(mutex_);
  bool load_file(const std::string& path) REQUIRES(mutex_);
  bool cyclic_with(const std::vector<Pair>& extra) REQUIRES(mutex_);
  // The kind-0 message of a transaction, its body encrypted with the read key.
  Bytes transaction_message(uint64_t number, const std::vector<Change>& changes) REQUIRES(mutex_);
  // Holds the changes (those of the Inherits table) and advances the number.
  void apply(const std::vector<Change>& changes) REQUIRES(mutex_);
  void apply_and_send(const std::vector<Change>& changes) REQUIRES(mutex_);
  // The words after "send-transaction".
  std::string send_transaction(std::istream& words);
  void write_dump(VType::Sink& sink) REQUIRES(mutex_);
  void add_edge(const Pair& p) REQUIRES(mutex_);
  // Fresh pairs "Peer::T<n>" -> "VBase::Object" not yet held.
  Pair fresh_pair() REQUIRES(mutex_);
  // One transaction of the stream.
  void stream_step(uint32_t changes, uint64_t window);
  void run_stream(StreamPlan plan);
  // The words after "stream".
  std::string stream_command(std::istream& words);
  void remove_edge(const Pair& p) REQUIRES(mutex_);
  // After the rows were replaced: the sum of their digests again.
  void recount_rows() REQUIRES(mutex_);
  // Notes the content at the transaction number the service has now.
  void remember_content() REQUIRES(mutex_);
  std::function<void(const ContentAt&)> content_observer_ GUARDED_BY(mutex_);
  ContentAt content_locked() REQUIRES(mutex_);

  VThread::Mutex mutex_;
  DbServiceOptions options_ GUARDED_BY(mutex_);
  VAuth::Encrypter read_key_ GUARDED_BY(mutex_);
  StreamSender& sender_;
  bool loaded_ = true;
  uint64_t transaction_number_ GUARDED_BY(mutex_) = 0;
  uint64_t next_id_ GUARDED_BY(mutex_) = 1;
  uint64_t fresh_ GUARDED_BY(mutex_) = 0;  // names made by "commit"
  std::map<uint64_t, Pair> rows_ GUARDED_BY(mutex_);
  std::map<Pair, uint64_t> ids_ GUARDED_BY(mutex_);
  uint64_t row_sum_ GUARDED_BY(mutex_) = 0;  // of the rows' digests
  // The content at each of the last kChecksumHistory numbers, oldest first.
  std::deque<ContentAt> history_ GUARDED_BY(mutex_);
  // derived -> bases; each stored pair is one edge.
  std::unordered_map<std::string, std::vector<std::string>> edges_ GUARDED_BY(mutex_);
  // The stream's own rows still held, oldest first (ids may have gone meanwhile).
  std::deque<uint64_t> stream_rows_ GUARDED_BY(mutex_);
  uint64_t updates_ GUARDED_BY(mutex_) = 0;
  std::vector<Pair> last_update_ GUARDED_BY(mutex_);

  std::mutex stream_lock_;  // start and stop
  std::thread stream_thread_;
  std::atomic<bool> stream_stop_{false};
  std::atomic<bool> stream_running_{false};
  std::atomic<uint64_t> stream_committed_{0};
  std::atomic<uint64_t> stream_behind_{0};
  std::atomic<uint64_t> stream_most_behind_{0};
  std::atomic<VThread::Time> stream_start_{0};
  std::atomic<VThread::Time> stream_last_{0};  // the last commit
};

}  // namespace VPeer
