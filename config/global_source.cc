/*
 * Keeps the installed lookup function in one atomic pointer and forwards requests to it.
 */
#include "vornhalt/config/global_source.h"

#include <atomic>

namespace VConfig {
namespace {
std::atomic<GlobalLookup> installed{nullptr};
}

void set_global_lookup(GlobalLookup lookup) { installed.store(lookup, std::memory_order_release); }

bool global_lookup(std::string_view name, std::string& value) {
  // Loaded once, so the null test and the call use the same pointer even if another thread removes
  // the hook in between.
  GlobalLookup lookup = installed.load(std::memory_order_acquire);
  return lookup != nullptr && lookup(name, value);
}

}  // namespace VConfig
