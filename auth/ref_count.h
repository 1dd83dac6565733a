// BaseRefCount: the base of objects shared through counted handles (the cipher objects),
// and RefHandle, the handle that holds one reference.
//
// A new object has count 0; a handle built from it takes the first reference. Copying a
// handle adds a reference, destroying or resetting it drops one, and the handle that
// drops the last reference deletes the object. Assignment takes the new reference before
// it drops the old one, so assigning a handle to itself (or to another handle of the same
// object) never deletes the object.
//
// Thread safety: the count is guarded by the object's own mutex, so handles to one object
// may be copied and released from any threads at once. A single handle object is not
// itself safe to modify from two threads.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "vornhalt/thread/mutex.h"

namespace VAuth {

class BaseRefCount {
 public:
  BaseRefCount() = default;
  BaseRefCount(const BaseRefCount&) = delete;
  BaseRefCount& operator=(const BaseRefCount&) = delete;
  virtual ~BaseRefCount();

  void add_ref();
  // Drops one reference; true when it was the last (the caller then deletes the object).
  bool release();
  // The number of references held now (for tests and diagnostics).
  int32_t ref_count();

 private:
  VThread::Mutex mutex_;
  int32_t count_ GUARDED_BY(mutex_) = 0;
};

// REQUIRES: T derives from BaseRefCount.
template <class T>
class RefHandle {
 public:
  RefHandle() = default;
  // Takes the first reference to a new object (nothing for null).
  explicit RefHandle(std::unique_ptr<T> object) : object_(object.release()) {
    if (object_ != nullptr) object_->add_ref();
  }
  RefHandle(const RefHandle& other) : object_(other.object_) {
    if (object_ != nullptr) object_->add_ref();
  }
  RefHandle(RefHandle&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  RefHandle& operator=(const RefHandle& other) {
    if (other.object_ != nullptr) other.object_->add_ref();
    drop(std::exchange(object_, other.object_));
    return *this;
  }
  RefHandle& operator=(RefHandle&& other) noexcept {
    if (this != &other) drop(std::exchange(object_, std::exchange(other.object_, nullptr)));
    return *this;
  }
  ~RefHandle() { drop(object_); }

  // Leaves the handle empty.
  void reset() { drop(std::exchange(object_, nullptr)); }

  bool empty() const { return object_ == nullptr; }
  explicit operator bool() const { return object_ != nullptr; }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }

 private:
  static void drop(T* object) {
    if (object != nullptr && object->release()) delete object;
  }

  T* object_ = nullptr;
};

}  // namespace VAuth
