#include "config/parameter.h"

#include <cstring>
#include <mutex>
#include <string>

#include "config/config_store.h"

namespace VConfig {
namespace {
// Serialises only the publication of resolved texts, so that of two threads resolving
// one string declaration at once exactly one copy is kept.
std::mutex string_publish_mutex;
}  // namespace

void IntParameter::resolve(bool local_only) { resolve_in(ConfigStore::instance(), local_only); }

void IntParameter::resolve_in(const ConfigStore& store, bool local_only) {
  if (!unresolved()) return;
  int32_t v = value_.load(std::memory_order_relaxed);
  config_int(store, name(), v, local_only);
  value_.store(v, std::memory_order_relaxed);
  mark_resolved();
}

void BoolParameter::resolve(bool local_only) { resolve_in(ConfigStore::instance(), local_only); }

void BoolParameter::resolve_in(const ConfigStore& store, bool local_only) {
  if (!unresolved()) return;
  bool v = value_.load(std::memory_order_relaxed);
  config_bool(store, name(), v, local_only);
  value_.store(v, std::memory_order_relaxed);
  mark_resolved();
}

void DoubleParameter::resolve(bool local_only) { resolve_in(ConfigStore::instance(), local_only); }

void DoubleParameter::resolve_in(const ConfigStore& store, bool local_only) {
  if (!unresolved()) return;
  double v = value_.load(std::memory_order_relaxed);
  config_double(store, name(), v, local_only);
  value_.store(v, std::memory_order_relaxed);
  mark_resolved();
}

void StringParameter::resolve(bool local_only) { resolve_in(ConfigStore::instance(), local_only); }

void StringParameter::resolve_in(const ConfigStore& store, bool local_only) {
  if (!unresolved()) return;
  std::string text;
  bool found = config_string(store, name(), text, local_only);
  std::lock_guard<std::mutex> g(string_publish_mutex);
  if (!unresolved()) return;
  if (found) {
    char* copy = new char[text.size() + 1];  // owned by the declaration, never freed
    std::memcpy(copy, text.c_str(), text.size() + 1);
    value_.store(copy, std::memory_order_release);
  }
  mark_resolved();
}

}  // namespace VConfig
