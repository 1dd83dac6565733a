#include "vornhalt/thread/lock_order.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vornhalt/port/sync.h"

namespace VThread {
namespace {

std::atomic<int32_t> lock_ids{0};
std::atomic<LockDiagnosticHook> diagnostic_hook{nullptr};

// A lock as the checker sees it: a write (or plain) hold and a read hold of the same
// read/write lock are two different keys.
struct LockKey {
  int32_t id;
  bool exclusive;
  auto operator<=>(const LockKey&) const = default;
};

struct Held {
  int32_t holds = 0;
  // The lock-id count when the hold was taken: only locks with ids up to the stamp
  // existed then, so only they can have been taken in order after this one.
  int32_t stamp = 0;
};

// The first time a thread was seen taking `first` and then `second`.
struct Edge {
  uint32_t thread = 0;  // 0 once two different threads have taken this order
  std::string kind_text;
  std::set<LockKey> gates;  // the other locks the thread held at that moment
};

class Registry {
 public:
  // Returns the violation texts; the caller hands them out after leaving the lock, so
  // that a hook which takes locks of its own (a monitor channel does) finds the registry
  // free and its own reports consistent.
  std::vector<std::string> acquire(uint32_t thread, LockKey key, const char* kind);
  void release(uint32_t thread, LockKey key);

 private:
  std::mutex mu_;  // not itself reported
  std::map<uint32_t, std::map<LockKey, Held>> held_;
  std::map<std::pair<LockKey, LockKey>, Edge> edges_;
};

Registry& registry() {
  static Registry* r = new Registry;  // never freed: locks report until the process ends
  return *r;
}

void append_key(std::string& out, LockKey k) {
  out += std::to_string(k.id);
  out += k.exclusive ? ":E" : ":N";
}

void append_pair(std::string& out, LockKey a, LockKey b) {
  out += '(';
  append_key(out, a);
  out += " > ";
  append_key(out, b);
  out += ')';
}

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

std::vector<std::string> Registry::acquire(uint32_t thread, LockKey key, const char* kind) {
  std::vector<std::string> texts;
  std::lock_guard<std::mutex> g(mu_);
  std::map<LockKey, Held>& held = held_[thread];
  const int32_t now_count = lock_ids.load(std::memory_order_relaxed);
  auto [self, inserted] = held.try_emplace(key);
  self->second.holds += 1;
  self->second.stamp = now_count;
  if (!inserted) return texts;

  const std::string kind_text = std::string(kind) + ":0";
  for (auto& [other, h] : held) {
    if (other == key || h.holds <= 0) continue;
    auto reverse = edges_.find({key, other});
    if (reverse != edges_.end()) {
      Edge& e = reverse->second;
      bool excused = e.thread == thread;
      for (const LockKey& gate : e.gates) {
        if (excused) break;
        if (gate.exclusive && held.count(gate) != 0) excused = true;
      }
      if (excused) {
        for (auto it = e.gates.begin(); it != e.gates.end();)
          it = held.count(*it) != 0 ? std::next(it) : e.gates.erase(it);
        if (e.thread != thread) e.thread = 0;
        return texts;
      }
      std::string text = "*** Lock order violation ";
      append_pair(text, other, key);
      text += " reverse ";
      append_pair(text, key, other);
      text += " type ";
      text += kind_text;
      text += " previous was thread ";
      text += hex(e.thread);
      text += " type ";
      text += e.kind_text;
      texts.push_back(std::move(text));
    }
    if (h.stamp >= key.id) {
      Edge& e = edges_[{other, key}];
      e.thread = thread;
      e.kind_text = kind_text;
      e.gates.clear();
      for (const auto& [k, unused] : held)
        if (k != other && k != key) e.gates.insert(k);
    }
  }
  return texts;
}

void Registry::release(uint32_t thread, LockKey key) {
  std::lock_guard<std::mutex> g(mu_);
  auto t = held_.find(thread);
  if (t == held_.end()) return;
  auto k = t->second.find(key);
  if (k == t->second.end()) return;
  if (--k->second.holds <= 0) t->second.erase(k);
  if (t->second.empty()) held_.erase(t);  // threads come and go; keep only those holding locks
}

void deliver(const std::string& text) {
  if (LockDiagnosticHook hook = diagnostic_hook.load(std::memory_order_acquire)) {
    hook(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
}

}  // namespace

std::atomic<int> lock_debug_level{0};

int32_t next_lock_id() { return lock_ids.fetch_add(1, std::memory_order_relaxed) + 1; }
int32_t lock_id_count() { return lock_ids.load(std::memory_order_relaxed); }

void set_lock_debug_level(int level) { lock_debug_level.store(level, std::memory_order_relaxed); }

void set_lock_diagnostic_hook(LockDiagnosticHook hook) {
  diagnostic_hook.store(hook, std::memory_order_release);
}

void note_acquire_checked(int32_t lock_id, bool exclusive, const char* kind) {
  std::vector<std::string> texts =
      registry().acquire(port::current_thread_id(), {lock_id, exclusive}, kind);
  for (const std::string& text : texts) {
    deliver(text);
    if (lock_debug_level.load(std::memory_order_relaxed) == 2) std::abort();
  }
}

void note_release_checked(int32_t lock_id, bool exclusive) {
  registry().release(port::current_thread_id(), {lock_id, exclusive});
}

}  // namespace VThread
