// The process-wide singleton lock and the pattern for lazily created process-wide objects.
//
// Every process-wide object of the runtime (monitor channels, the configuration store,
// the clock's mutex, ...) is created on first use and lives until the process ends;
// nothing global is torn down. The creation is claimed under singleton_lock(), but the
// object is constructed outside the lock, so that its constructor may itself create
// further singletons (on this thread or on others) without deadlock.
//
// Usage, for a type that is default-constructible:
//
//   Store& store() { return VThread::singleton_instance<Store>(); }
//
// or, with a factory and a named global:
//
//   constinit VThread::Singleton<Store> the_store;
//   Store& store() { return the_store.get([] { return std::make_unique<Store>(42); }); }
//
// Thread safety: everything here may be called from any thread at any time, also
// before main() and from static initialisers.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace VThread {

// One process-wide recursive lock. It is constant-initialised, so it exists before any
// code runs and is never destroyed. Held only while a creation is claimed.
void singleton_lock();
// REQUIRES: the calling thread holds the singleton lock.
void singleton_unlock();

// Gives up the rest of the calling thread's time slice.
void yield();

// One lazily created process-wide object: a published pointer and a claimed flag.
//
// get() returns the object, creating it on the first call. Exactly one caller
// constructs it; callers that arrive while the construction is under way yield until
// the pointer is published and then receive the same object. The object is never
// deleted. A constructor must not ask for its own singleton (that caller would wait
// for itself for ever).
//
// A Singleton must have static storage duration (declare it constinit); its destructor
// is trivial, so it stays usable during static destruction.
template <class T>
class Singleton {
 public:
  constexpr Singleton() = default;
  Singleton(const Singleton&) = delete;
  Singleton& operator=(const Singleton&) = delete;

  // make() returns std::unique_ptr<T> (or anything that converts to it).
  template <class Factory>
  T& get(Factory&& make) {
    if (T* p = pointer_.load(std::memory_order_acquire)) [[likely]]
      return *p;
    return create(std::forward<Factory>(make));
  }

  T& get() {
    return get([] { return std::make_unique<T>(); });
  }

  // The object if it has been published, else nullptr. Never creates it.
  T* peek() const { return pointer_.load(std::memory_order_acquire); }

 private:
  template <class Factory>
  T& create(Factory&& make) {
    for (;;) {
      singleton_lock();
      const bool mine = !claimed_.load(std::memory_order_relaxed);
      claimed_.store(true, std::memory_order_relaxed);
      singleton_unlock();
      if (mine) {
        std::unique_ptr<T> object;
        try {
          object = make();
        } catch (...) {
          // Give the claim back so that a waiting or later caller tries again rather
          // than waiting for an object that will never come.
          claimed_.store(false, std::memory_order_relaxed);
          throw;
        }
        T* p = object.release();
        pointer_.store(p, std::memory_order_release);
        return *p;
      }
      while (claimed_.load(std::memory_order_relaxed)) {
        if (T* p = pointer_.load(std::memory_order_acquire)) return *p;
        yield();
      }
    }
  }

  std::atomic<T*> pointer_{nullptr};
  // Set under the singleton lock by the one caller that constructs the object.
  std::atomic<bool> claimed_{false};
};

// The process-wide default-constructed instance of T.
template <class T>
T& singleton_instance() {
  static constinit Singleton<T> instance;
  return instance.get();
}

}  // namespace VThread
