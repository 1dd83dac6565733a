#include "vornhalt/thread/rwlock.h"

#include <atomic>

#include "vornhalt/thread/condition.h"
#include "vornhalt/thread/fatal.h"
#include "vornhalt/thread/lock_order.h"
#include "vornhalt/thread/thread.h"

namespace VThread {
namespace {

std::atomic<RwlockErrorReporter> error_reporter{nullptr};

void report(std::string_view message) {
  if (RwlockErrorReporter r = error_reporter.load(std::memory_order_acquire)) r(message);
}

// A reader entry is one 64-bit word: the reading thread's tag above, its read holds
// below. A word with no holds is free: its last thread reuses it first, any other may
// take it. kTentative marks a first hold taken without the guard that has not yet been
// confirmed against the gate; it counts as a hold (it keeps writers out) but not as a
// reader (the consistency check ignores it, since its thread may be about to give it
// back).
constexpr uint64_t kHold = 1;
constexpr uint32_t kTentative = 0x80000000u;
inline uint32_t holds_of(uint64_t w) { return static_cast<uint32_t>(w) & ~kTentative; }
inline bool tentative(uint64_t w) { return (static_cast<uint32_t>(w) & kTentative) != 0; }
inline uint32_t tag_of(uint64_t w) { return static_cast<uint32_t>(w >> 32); }
inline uint64_t word(uint32_t tag, uint32_t low) { return (uint64_t{tag} << 32) | low; }

// The gate tells readers without the guard whether they may take a new hold: 0 when no
// thread writes and none is in write_lock.
constexpr uint32_t kGateWriting = 1;
constexpr uint32_t kGateWriterStep = 2;  // per thread inside write_lock

// Readers are told apart by a tag of their own rather than the system's thread id: the
// system reuses ids, and a thread that inherited the entry of a dead one would nest on
// a hold it never took (or end the process asking for the write lock). Tags are never
// reused within a process (0 is never a tag: it is the tag of a fresh entry).
std::atomic<uint32_t> last_tag{0};

// Constant-initialised thread-locals, so that reading them needs no initialisation test.
constinit thread_local uint32_t thread_tag = 0;

uint32_t current_tag() {
  uint32_t t = thread_tag;
  if (t != 0) [[likely]]
    return t;
  do t = last_tag.fetch_add(1, std::memory_order_relaxed) + 1;
  while (t == 0);
  thread_tag = t;
  return t;
}

// The entry this thread last used, and the lock it belongs to (by lock id, which no
// other lock ever has, so a lock that was destroyed can never match). Only a hint: the
// entry's word says whether it is still this thread's.
struct EntryHint {
  int32_t lock_id = -1;
  std::atomic<uint64_t>* entry = nullptr;
};
constinit thread_local EntryHint entry_hint;

// Waiting briefly before sleeping: a writer usually holds the lock for a short moment,
// and going to sleep and being woken costs more than that.
constexpr int kSpins = 1000;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void set_rwlock_error_reporter(RwlockErrorReporter reporter) {
  error_reporter.store(reporter, std::memory_order_release);
}

RwlockErrorReporter rwlock_error_reporter() {
  return error_reporter.load(std::memory_order_acquire);
}

// Readers take and give up holds on their own entry with atomic operations and no
// guard, as long as the gate is open; everything else runs under the inherited mutex
// (the guard). A writer announces itself on the gate before it counts the read holds,
// and a reader looks at the gate again after it has taken its first hold, so one of the
// two always sees the other (these operations are sequentially consistent): a reader
// that finds the gate closed gives its hold back and queues under the guard. A reader
// giving up its last hold looks at the gate after the release, and wakes a writer that
// may have counted that hold.
//
// Writers and readers wait on conditions of their own, so that a wake-up always reaches
// a thread of the kind that can use it: write_unlock wakes a waiting writer if there is
// one, else a reader; a reader that was let in wakes the next waiting reader.
//
// The read-hold count is the sum of the entries' holds; `write_count` carries the rest
// of the count: minus the writer's holds, and whatever unmatched write_unlock calls
// added (misuse).
struct ReadWriteLock::Record {
  // Entries in chunks that never move, so that readers can scan them without the guard.
  // Each entry has a cache line of its own: readers on different cores then never
  // contend for one.
  struct alignas(64) Entry {
    std::atomic<uint64_t> word{0};
  };
  struct Chunk {
    explicit Chunk(size_t n) : size(n), entries(new Entry[n]) {}
    ~Chunk() { delete[] entries; }
    const size_t size;
    Entry* const entries;
    std::atomic<Chunk*> next{nullptr};
  };

  explicit Record(Mutex& guard) : writer_turn(guard), reader_turn(guard), first(4) {}
  ~Record() {
    for (Chunk* c = first.next.load(std::memory_order_relaxed); c != nullptr;) {
      Chunk* n = c->next.load(std::memory_order_relaxed);
      delete c;
      c = n;
    }
  }

  Condition writer_turn;           // guarded: writers wait here
  Condition reader_turn;           // guarded: readers wait here
  int32_t write_count = 0;         // guarded
  int32_t waiting_writers = 0;     // guarded: threads inside write_lock
  const Thread* writer = nullptr;  // guarded
  int32_t lock_id = 0;
  std::atomic<uint32_t> gate{0};  // written under the guard
  Chunk first;

  template <class F>
  std::atomic<uint64_t>* find_entry(F&& pred) {
    for (Chunk* c = &first; c != nullptr; c = c->next.load(std::memory_order_acquire))
      for (size_t i = 0; i < c->size; ++i)
        if (pred(c->entries[i].word.load(std::memory_order_seq_cst))) return &c->entries[i].word;
    return nullptr;
  }

  // The entry of tag and, in *seen, the value it had when found. Only the value seen
  // tells the entry's holds: a free entry may be taken by another thread at any moment,
  // while an entry with holds stays ours until we give them up. A tag has at most one
  // entry: only its own thread gives an entry that tag, and only when it has no hold.
  std::atomic<uint64_t>* own_entry(uint32_t tag, uint64_t* seen) {
    return find_entry([tag, seen](uint64_t w) {
      *seen = w;
      return tag_of(w) == tag;
    });
  }

  // The entry of tag if it has holds (which only tag can change), else null.
  std::atomic<uint64_t>* held_entry(uint32_t tag) {
    uint64_t w = 0;
    std::atomic<uint64_t>* e = own_entry(tag, &w);
    return e != nullptr && holds_of(w) > 0 ? e : nullptr;
  }

  // Takes a first hold for tag, written as `low`: on its own free entry (own, if already
  // looked up), else on any free one. Returns null when every entry is busy (the caller
  // grows the table under the guard).
  std::atomic<uint64_t>* take_first_hold(uint32_t tag, std::atomic<uint64_t>* own, uint32_t low) {
    if (std::atomic<uint64_t>* e = own) {
      uint64_t expected = word(tag, 0);
      if (e->compare_exchange_strong(expected, word(tag, low), std::memory_order_seq_cst)) return e;
    }
    for (;;) {
      uint64_t seen = 0;
      std::atomic<uint64_t>* e = find_entry([&](uint64_t w) {
        seen = w;
        return holds_of(w) == 0;
      });
      if (e == nullptr) return nullptr;
      if (e->compare_exchange_strong(seen, word(tag, low), std::memory_order_seq_cst)) return e;
    }
  }

  // REQUIRES: the guard. Adds a chunk as large as all the others together.
  void grow() {
    Chunk* last = &first;
    size_t total = first.size;
    while (Chunk* n = last->next.load(std::memory_order_acquire)) {
      last = n;
      total += n->size;
    }
    last->next.store(new Chunk(total), std::memory_order_release);
  }

  // REQUIRES: the guard. A confirmed first hold for tag, growing the table if need be.
  std::atomic<uint64_t>* take_first_hold_guarded(uint32_t tag) {
    uint64_t seen = 0;
    for (;;) {
      if (std::atomic<uint64_t>* e = take_first_hold(tag, own_entry(tag, &seen), 1)) return e;
      grow();
    }
  }

  // The holds of all entries; with_tentative false leaves out the holds that are still
  // being taken without the guard.
  int64_t read_holds(bool with_tentative) {
    int64_t sum = 0;
    for (Chunk* c = &first; c != nullptr; c = c->next.load(std::memory_order_acquire))
      for (size_t i = 0; i < c->size; ++i) {
        const uint64_t w = c->entries[i].word.load(std::memory_order_seq_cst);
        if (with_tentative || !tentative(w)) sum += holds_of(w);
      }
    return sum;
  }

  // REQUIRES: the guard.
  void publish_gate() {
    gate.store((write_count < 0 ? kGateWriting : 0) +
                   static_cast<uint32_t>(waiting_writers) * kGateWriterStep,
               std::memory_order_seq_cst);
  }

  // REQUIRES: the guard. Before every wait, once a reporter is installed.
  void check_consistency() {
    if (rwlock_error_reporter() == nullptr) return;
    if (write_count >= 0) {
      if (write_count != 0) report("read lock count inconsistent");
      if (writer != nullptr) report("writer set but not write locked");
    } else {
      // A tentative hold is a reader on its way back out, not a reader.
      if (read_holds(false) != 0) report("in write but there are readers");
      if (writer == nullptr) report("in write but there is no writer set");
    }
  }
};

ReadWriteLock::ReadWriteLock() : record_(std::make_unique<Record>(*this)) {
  record_->lock_id = next_lock_id();
}

ReadWriteLock::~ReadWriteLock() = default;

void ReadWriteLock::read_lock() {
  Record& r = *record_;
  note_acquire(r.lock_id, false, "RWR");
  const uint32_t tag = current_tag();

  // The entry used last time, while it is still ours (or free): no search.
  EntryHint& hint = entry_hint;
  if (hint.lock_id == r.lock_id) {
    std::atomic<uint64_t>* e = hint.entry;
    uint64_t w = e->load(std::memory_order_relaxed);
    if (tag_of(w) == tag && holds_of(w) > 0 && !tentative(w)) {
      e->fetch_add(kHold, std::memory_order_relaxed);
      return;
    }
    if (w == word(tag, 0) && r.gate.load(std::memory_order_seq_cst) == 0 &&
        e->compare_exchange_strong(w, word(tag, kTentative | 1), std::memory_order_seq_cst)) {
      if (r.gate.load(std::memory_order_seq_cst) == 0) {
        e->store(word(tag, 1), std::memory_order_relaxed);  // confirmed
        return;
      }
      e->store(word(tag, 0), std::memory_order_seq_cst);  // a writer came: the slow way
      Mutex::lock();
      if (r.waiting_writers > 0) r.writer_turn.signal(*this);
      Mutex::unlock();
    }
  }

  // Nested hold: nobody else changes an entry that has holds, and no writer can get in.
  uint64_t seen = 0;
  std::atomic<uint64_t>* own = r.own_entry(tag, &seen);
  if (own != nullptr && holds_of(seen) > 0) {
    own->fetch_add(kHold, std::memory_order_relaxed);
    return;
  }
  // First hold while the gate is open: take it, then make sure no writer came meanwhile.
  // A closed gate is watched for a moment before queueing.
  bool gave_back = false;
  for (int spin = 0; spin < kSpins && r.gate.load(std::memory_order_relaxed) != 0; ++spin)
    cpu_relax();
  if (r.gate.load(std::memory_order_seq_cst) == 0) {
    if (std::atomic<uint64_t>* e = r.take_first_hold(tag, own, kTentative | 1)) {
      if (r.gate.load(std::memory_order_seq_cst) == 0) {
        e->store(word(tag, 1), std::memory_order_relaxed);  // confirmed
        hint = EntryHint{r.lock_id, e};
        return;
      }
      e->store(word(tag, 0), std::memory_order_seq_cst);  // a writer came: queue behind it
      gave_back = true;
    }
  }

  Mutex::lock();
  // The writer may have counted the hold given back, and be waiting for it.
  if (gave_back && r.waiting_writers > 0) r.writer_turn.signal(*this);
  for (;;) {
    if (r.write_count >= 0 && r.waiting_writers == 0) break;
    if (r.write_count < 0 && r.writer == &Thread::current()) {
      Mutex::unlock();  // the writer reads without a hold of its own
      return;
    }
    r.check_consistency();
    r.reader_turn.wait(*this);
  }
  entry_hint = EntryHint{r.lock_id, r.take_first_hold_guarded(tag)};
  // Wake-ups come one at a time: each reader let in wakes the next, so that every reader
  // waiting behind a writer gets in, not only the first.
  if (r.reader_turn.waiters(*this) > 0) r.reader_turn.signal(*this);
  Mutex::unlock();
}

void ReadWriteLock::read_unlock() {
  Record& r = *record_;
  const bool noted = lock_debug_level.load(std::memory_order_relaxed) != 0;
  const uint32_t tag = current_tag();
  std::atomic<uint64_t>* e = nullptr;
  const EntryHint& hint = entry_hint;
  if (hint.lock_id == r.lock_id) {
    // Only this thread changes an entry with its tag and holds.
    const uint64_t w = hint.entry->load(std::memory_order_relaxed);
    if (tag_of(w) == tag && holds_of(w) > 0) e = hint.entry;
  }
  if (e == nullptr) e = r.held_entry(tag);
  if (e != nullptr) {
    const uint64_t before = e->fetch_sub(kHold, std::memory_order_seq_cst);
    // The last hold of this thread: a writer that counted it waits for it.
    if (holds_of(before) == 1 && r.gate.load(std::memory_order_seq_cst) >= kGateWriterStep) {
      Mutex::lock();
      r.writer_turn.signal(*this);
      Mutex::unlock();
    }
  } else {
    Mutex::lock();
    if (r.writer != &Thread::current()) report("calling read unlock but thread is not a reader");
    Mutex::unlock();
  }
  if (noted) [[unlikely]]
    note_release_checked(r.lock_id, false);
}

void ReadWriteLock::write_lock() {
  Record& r = *record_;
  note_acquire(r.lock_id, true, "RWW");
  note_acquire(r.lock_id, false, "RWR");
  Mutex::lock();
  const Thread* t = &Thread::current();
  if (r.writer != t) {
    // Announce first, then count: a reader that took a hold after the announcement
    // sees the gate closed and gives the hold back.
    ++r.waiting_writers;
    r.publish_gate();
    // Busy while anyone writes or reads, or unmatched write_unlock calls left a count.
    while (r.write_count != 0 || r.read_holds(true) != 0) {
      // A hold of our own could never be released while we wait for it.
      if (r.held_entry(current_tag()) != nullptr) fatal_exit();
      // Watch the holders leave for a moment (without the guard, so that they can)
      // before sleeping; the loop tests again under the guard either way.
      Mutex::unlock();
      for (int spin = 0; spin < kSpins; ++spin) {
        if ((r.gate.load(std::memory_order_relaxed) & kGateWriting) == 0 && r.read_holds(true) == 0)
          break;
        cpu_relax();
      }
      Mutex::lock();
      if (r.write_count == 0 && r.read_holds(true) == 0) break;
      r.check_consistency();
      r.writer_turn.wait(*this);
    }
    --r.waiting_writers;
    r.writer = t;
  }
  --r.write_count;
  r.publish_gate();
  Mutex::unlock();
}

void ReadWriteLock::write_unlock() {
  Record& r = *record_;
  Mutex::lock();
  if (rwlock_error_reporter() != nullptr) {
    if (r.writer != &Thread::current()) report("calling write unlock but thread is not the writer");
    if (r.write_count >= 0) report("calling write unlock but reader count is zero or positive");
  }
  if (++r.write_count == 0) {
    r.writer = nullptr;
    // Waiting writers go first; readers wait behind them anyway. Without one, every
    // waiting reader may go in at once.
    if (r.waiting_writers > 0) {
      r.writer_turn.signal(*this);
    } else {
      for (int32_t n = r.reader_turn.waiters(*this); n > 0; --n) r.reader_turn.signal(*this);
    }
  }
  r.publish_gate();
  Mutex::unlock();
  note_release(r.lock_id, true);
  note_release(r.lock_id, false);
}

int32_t ReadWriteLock::rw_lock_id() const { return record_->lock_id; }

int32_t ReadWriteLock::hold_count() {
  ScopedLock g(*this);
  Record& r = *record_;
  return r.write_count < 0 ? r.write_count
                           : r.write_count + static_cast<int32_t>(r.read_holds(false));
}

int32_t ReadWriteLock::waiting_writers() {
  ScopedLock g(*this);
  return record_->waiting_writers;
}

}  // namespace VThread
