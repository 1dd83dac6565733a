/*
 * Decrements and tests the count under one lock, so of two threads releasing together only one
 * sees zero.
 */
#include "vornhalt/auth/ref_count.h"

namespace VAuth {

BaseRefCount::~BaseRefCount() = default;

void BaseRefCount::add_ref() {
  VThread::ScopedLock hold(mutex_);
  ++count_;
}

bool BaseRefCount::release() {
  VThread::ScopedLock hold(mutex_);
  return --count_ == 0;
}

int32_t BaseRefCount::ref_count() {
  VThread::ScopedLock hold(mutex_);
  return count_;
}

}  // namespace VAuth
