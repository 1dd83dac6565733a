/*
 * Resolves a declaration on first read: looks its name up in a store and publishes the result, or
 * the default, with one compare-exchange, so the value is set only once. resolve() reloads after
 * resolve_in(), so a thread that lost the race returns the winner's value.
 */
#include "vornhalt/config/parameter.h"

#include <cstring>
#include <string>

#include "vornhalt/config/config_store.h"

namespace VConfig {
namespace {

bool look_up(const ConfigStore& store, const char* name, int32_t& v, bool local_only) {
  return config_int(store, name, v, local_only);
}
bool look_up(const ConfigStore& store, const char* name, bool& v, bool local_only) {
  return config_bool(store, name, v, local_only);
}
bool look_up(const ConfigStore& store, const char* name, double& v, bool local_only) {
  return config_double(store, name, v, local_only);
}

}  // namespace

template <class T>
uint64_t ScalarParameter<T>::resolve(bool local_only) {
  resolve_in(ConfigStore::instance(), local_only);
  return word_.load(std::memory_order_relaxed);
}

template <class T>
void ScalarParameter<T>::resolve_in(const ConfigStore& store, bool local_only) {
  if (resolved()) return;
  T v = default_;
  // The result is ignored, so the default survives only if a failed lookup leaves v untouched.
  look_up(store, name_, v, local_only);
  uint64_t expected = Codec::kUnresolved;
  // An int32_t of -1 encodes as 0xffffffff, still below the marker 1 << 32, so it cannot look
  // unresolved.
  word_.compare_exchange_strong(expected, Codec::encode(v), std::memory_order_relaxed);
}

template class ScalarParameter<int32_t>;
template class ScalarParameter<bool>;
template class ScalarParameter<double>;

const char* StringParameter::resolve(bool local_only) {
  resolve_in(ConfigStore::instance(), local_only);
  // Pairs with the release in resolve_in(), making the copied characters visible along with the
  // pointer.
  return value_.load(std::memory_order_acquire);
}

void StringParameter::resolve_in(const ConfigStore& store, bool local_only) {
  if (resolved()) return;
  std::string text;
  const char* v = default_;
  // Stays null when the default is used, so the delete[] below never touches default_.
  char* copy = nullptr;
  if (config_string(store, name_, text, local_only)) {
    copy = new char[text.size() + 1];  // owned by the declaration, never freed
    std::memcpy(copy, text.c_str(), text.size() + 1);
    v = copy;
  }
  const char* expected = internal::kUnresolvedText;
  // Of two threads resolving at once, the first keeps its copy; the other drops its own.
  if (!value_.compare_exchange_strong(expected, v, std::memory_order_acq_rel,
                                      std::memory_order_acquire))
    delete[] copy;
}

}  // namespace VConfig
