// Parameter declarations: a tunable with a built-in default, read through the store.
//
// A declaration is a static object holding a name and a value (the default until the
// declaration is resolved). Its first get() looks the name up once (through the process
// ConfigStore, see config/config_store.h); from then on the declaration keeps that value
// for the life of the process and a get() is one test and one load. get_local() does the
// same but skips the global source; use it for switches read before or while the global
// configuration is fetched. Whichever is called first decides; a declaration is never
// looked up twice.
//
//   constinit VConfig::DoubleParameter finder_timeout{"finder_timeout", 3.0};
//   ... VThread::from_seconds(finder_timeout.get()) ...
//
// Several declarations may carry one name (the same parameter read in two places); each
// is resolved on its own.
//
// Thread safety: any thread may call get() at any time. Two threads that resolve the
// same declaration at once both look it up and store the same result.
#pragma once

#include <atomic>
#include <cstdint>

namespace VConfig {

class ConfigStore;

namespace internal {

// What every declaration shares: the name, cleared once the value is resolved.
class ParameterBase {
 public:
  constexpr explicit ParameterBase(const char* name) : declared_name_(name), pending_(name) {}
  ParameterBase(const ParameterBase&) = delete;
  ParameterBase& operator=(const ParameterBase&) = delete;

  const char* name() const { return declared_name_; }
  bool resolved() const { return pending_.load(std::memory_order_acquire) == nullptr; }

 protected:
  bool unresolved() const { return pending_.load(std::memory_order_acquire) != nullptr; }
  // Called after the value is stored.
  void mark_resolved() { pending_.store(nullptr, std::memory_order_release); }

 private:
  const char* const declared_name_;
  std::atomic<const char*> pending_;
};

}  // namespace internal

class IntParameter : public internal::ParameterBase {
 public:
  constexpr IntParameter(const char* name, int32_t default_value)
      : ParameterBase(name), value_(default_value) {}

  int32_t get() {
    if (unresolved()) [[unlikely]]
      resolve(false);
    return value_.load(std::memory_order_relaxed);
  }
  int32_t get_local() {
    if (unresolved()) [[unlikely]]
      resolve(true);
    return value_.load(std::memory_order_relaxed);
  }
  // Resolves against another store (tests); a no-op once resolved.
  void resolve_in(const ConfigStore& store, bool local_only);

 private:
  void resolve(bool local_only);
  std::atomic<int32_t> value_;
};

// An integer switch: any non-zero number is on.
class BoolParameter : public internal::ParameterBase {
 public:
  constexpr BoolParameter(const char* name, bool default_value)
      : ParameterBase(name), value_(default_value) {}

  bool get() {
    if (unresolved()) [[unlikely]]
      resolve(false);
    return value_.load(std::memory_order_relaxed);
  }
  bool get_local() {
    if (unresolved()) [[unlikely]]
      resolve(true);
    return value_.load(std::memory_order_relaxed);
  }
  void resolve_in(const ConfigStore& store, bool local_only);

 private:
  void resolve(bool local_only);
  std::atomic<bool> value_;
};

class DoubleParameter : public internal::ParameterBase {
 public:
  constexpr DoubleParameter(const char* name, double default_value)
      : ParameterBase(name), value_(default_value) {}

  double get() {
    if (unresolved()) [[unlikely]]
      resolve(false);
    return value_.load(std::memory_order_relaxed);
  }
  double get_local() {
    if (unresolved()) [[unlikely]]
      resolve(true);
    return value_.load(std::memory_order_relaxed);
  }
  void resolve_in(const ConfigStore& store, bool local_only);

 private:
  void resolve(bool local_only);
  std::atomic<double> value_;
};

// The value is a zero-terminated text, or nullptr for a parameter whose default is "no
// value". A value that came from a source is a copy owned by the declaration for the
// rest of the process; the returned pointer stays valid for as long.
class StringParameter : public internal::ParameterBase {
 public:
  constexpr StringParameter(const char* name, const char* default_value)
      : ParameterBase(name), value_(default_value) {}

  const char* get() {
    if (unresolved()) [[unlikely]]
      resolve(false);
    return value_.load(std::memory_order_acquire);
  }
  const char* get_local() {
    if (unresolved()) [[unlikely]]
      resolve(true);
    return value_.load(std::memory_order_acquire);
  }
  void resolve_in(const ConfigStore& store, bool local_only);

 private:
  void resolve(bool local_only);
  std::atomic<const char*> value_;
};

}  // namespace VConfig
