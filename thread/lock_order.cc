#include "thread/lock_order.h"

namespace VThread {
namespace {
std::atomic<int32_t> lock_ids{0};
}  // namespace

std::atomic<int> lock_debug_level{0};

int32_t next_lock_id() { return lock_ids.fetch_add(1, std::memory_order_relaxed) + 1; }
int32_t lock_id_count() { return lock_ids.load(std::memory_order_relaxed); }

void set_lock_debug_level(int level) { lock_debug_level.store(level, std::memory_order_relaxed); }

// The order checker is not built yet: the reports are accepted and ignored.
void note_acquire_checked(int32_t lock_id, bool exclusive, const char* kind) {}
void note_release_checked(int32_t lock_id, bool exclusive) {}

}  // namespace VThread
