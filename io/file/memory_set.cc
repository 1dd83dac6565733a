#include "vornhalt/io/file/memory_set.h"

#include <atomic>

#include "vornhalt/type/secure_wipe.h"

namespace VIO {
namespace {

std::atomic<SetMemoryBuffer::ReleaseObserver> release_observer{nullptr};

}  // namespace

SetMemoryBuffer::~SetMemoryBuffer() {
  if (data() == nullptr) return;
  VType::secure_wipe(data(), capacity());
  if (ReleaseObserver observer = release_observer.load()) observer(data(), capacity());
}

void SetMemoryBuffer::TEST_set_release_observer(ReleaseObserver observer) {
  release_observer.store(observer);
}

SetMemorySource::~SetMemorySource() = default;

}  // namespace VIO
