// Parameter declarations: a tunable with a built-in default, read through the store.
//
// A declaration is a static object holding a name, its default and, once resolved, its
// value. Its first get() looks the name up once (through the process ConfigStore, see
// config/config_store.h); from then on the declaration keeps that value for the life of
// the process and a get() is one load and one test. get_local() does the same but skips
// the global source; use it for switches read before or while the global configuration
// is fetched. Whichever is called first decides; a declaration is never looked up again.
//
//   constinit VConfig::DoubleParameter finder_timeout{"finder_timeout", 3.0};
//   ... VThread::from_seconds(finder_timeout.get()) ...
//
// Several declarations may carry one name (the same parameter read in two places); each
// is resolved on its own.
//
// Thread safety: any thread may call get() at any time. Two threads that resolve the
// same declaration at once both look it up; the first to finish sets the value, which
// is the same for both.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>

namespace VConfig {

class ConfigStore;

namespace internal {

// How a value sits in a declaration's one 64-bit word, and the word that no value
// gives, which marks the declaration unresolved (so that get() needs a single load).
template <class T>
struct ParameterCodec;

template <>
struct ParameterCodec<int32_t> {
  static constexpr uint64_t kUnresolved = uint64_t{1} << 32;
  static constexpr uint64_t encode(int32_t v) { return static_cast<uint32_t>(v); }
  static constexpr int32_t decode(uint64_t w) {
    return static_cast<int32_t>(static_cast<uint32_t>(w));
  }
};

template <>
struct ParameterCodec<bool> {
  static constexpr uint64_t kUnresolved = 2;
  static constexpr uint64_t encode(bool v) { return v ? 1 : 0; }
  static constexpr bool decode(uint64_t w) { return w != 0; }
};

template <>
struct ParameterCodec<double> {
  // A signalling NaN: the text conversions only ever give quiet ones.
  static constexpr uint64_t kUnresolved = 0x7ff4'0000'5eed'0001;
  static constexpr uint64_t encode(double v) { return std::bit_cast<uint64_t>(v); }
  static constexpr double decode(uint64_t w) { return std::bit_cast<double>(w); }
};

// The text a StringParameter holds while unresolved (compared by address only).
inline constexpr char kUnresolvedText[] = "";

}  // namespace internal

// An integer (int32_t), a switch (bool: any non-zero number is on) or a double.
template <class T>
class ScalarParameter {
 public:
  constexpr ScalarParameter(const char* name, T default_value)
      : name_(name), default_(default_value) {}
  ScalarParameter(const ScalarParameter&) = delete;
  ScalarParameter& operator=(const ScalarParameter&) = delete;

  const char* name() const { return name_; }
  bool resolved() const { return word_.load(std::memory_order_relaxed) != Codec::kUnresolved; }

  T get() { return Codec::decode(word(false)); }
  T get_local() { return Codec::decode(word(true)); }

  // Resolves against another store (tests); a no-op once resolved.
  void resolve_in(const ConfigStore& store, bool local_only);

 private:
  using Codec = internal::ParameterCodec<T>;

  uint64_t word(bool local_only) {
    const uint64_t w = word_.load(std::memory_order_relaxed);
    if (w == Codec::kUnresolved) [[unlikely]]
      return resolve(local_only);
    return w;
  }
  uint64_t resolve(bool local_only);

  const char* const name_;
  const T default_;
  // The value itself is all that is published, so relaxed accesses suffice.
  std::atomic<uint64_t> word_{Codec::kUnresolved};
};

using IntParameter = ScalarParameter<int32_t>;
using BoolParameter = ScalarParameter<bool>;
using DoubleParameter = ScalarParameter<double>;

extern template class ScalarParameter<int32_t>;
extern template class ScalarParameter<bool>;
extern template class ScalarParameter<double>;

// The value is a zero-terminated text, or nullptr for a parameter whose default is "no
// value". A value that came from a source is a copy owned by the declaration for the
// rest of the process; the returned pointer stays valid for as long.
class StringParameter {
 public:
  constexpr StringParameter(const char* name, const char* default_value)
      : name_(name), default_(default_value) {}
  StringParameter(const StringParameter&) = delete;
  StringParameter& operator=(const StringParameter&) = delete;

  const char* name() const { return name_; }
  bool resolved() const {
    return value_.load(std::memory_order_acquire) != internal::kUnresolvedText;
  }

  const char* get() { return value(false); }
  const char* get_local() { return value(true); }

  void resolve_in(const ConfigStore& store, bool local_only);

 private:
  const char* value(bool local_only) {
    const char* v = value_.load(std::memory_order_acquire);
    if (v == internal::kUnresolvedText) [[unlikely]]
      return resolve(local_only);
    return v;
  }
  const char* resolve(bool local_only);

  const char* const name_;
  const char* const default_;
  std::atomic<const char*> value_{internal::kUnresolvedText};
};

}  // namespace VConfig
