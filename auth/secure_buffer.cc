/*
 * Keeps secret bytes in a heap block that is freed only through release(), which wipes it first.
 * assign() and resize() wipe the old contents and call allocate() only when the size changes, so a
 * block of the same size is reused. get() checks the length before resize() and then fills the
 * zeroed bytes from the source, while put() writes the same layout.
 */
#include "vornhalt/auth/secure_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <utility>

#include "vornhalt/type/sink.h"
#include "vornhalt/type/source.h"

namespace VAuth {
namespace {
std::atomic<SecureBuffer::ReleaseObserver> release_observer{nullptr};
}

SecureBuffer::SecureBuffer(uint32_t size) { allocate(size); }

// other.data() also clears the clean flag of `other`, so a copied buffer no longer counts as clean
// even if it is all zero.
SecureBuffer::SecureBuffer(const SecureBuffer& other) { assign(other.data(), other.len_); }

SecureBuffer& SecureBuffer::operator=(const SecureBuffer& other) {
  if (this != &other) assign(other.data(), other.len_);
  return *this;
}

SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept
    : len_(std::exchange(other.len_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      clean_(std::exchange(other.clean_, true)) {}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
  if (this != &other) {
    release();
    len_ = std::exchange(other.len_, 0);
    data_ = std::exchange(other.data_, nullptr);
    clean_ = std::exchange(other.clean_, true);
  }
  return *this;
}

SecureBuffer::~SecureBuffer() { release(); }

uint8_t* SecureBuffer::data() {
  clean_ = false;
  return data_;
}

const uint8_t* SecureBuffer::data() const {
  clean_ = false;
  return data_;
}

void SecureBuffer::wipe() {
  if (data_ != nullptr) secure_wipe(data_, len_ + std::size_t{1});
  clean_ = true;
}

void SecureBuffer::assign(const void* bytes, uint32_t n) {
  if (n > kMaxLength) n = kMaxLength;
  const auto* src = static_cast<const uint8_t*>(bytes);
  // std::less orders pointers into unrelated blocks too, which the built-in operators do not
  // guarantee. With 10 bytes held, a source at offset 6 and n = 8, `inside` is 4, so only 4 bytes
  // are copied.
  if (n != 0 && data_ != nullptr && std::less_equal<>()(data_, src) &&
      std::less<>()(src, data_ + len_)) {
    // The source lies in this buffer, which the wipe below would zero first.
    const auto inside = static_cast<uint32_t>(data_ + len_ - src);
    SecureBuffer copy;
    copy.assign(src, std::min(n, inside));
    *this = std::move(copy);
    clean_ = false;
    return;
  }
  wipe();
  if (n != len_) allocate(n);
  if (n != 0) std::memcpy(data_, src, n);
  clean_ = false;
}

void SecureBuffer::resize(uint32_t n) {
  wipe();
  if (n != len_) allocate(n);
}

void SecureBuffer::allocate(uint32_t n) {
  release();
  if (n != 0) {
    // The empty parentheses zero all n + 1 bytes, which is what lets clean_ become true. If new
    // throws, release() has already left the buffer empty.
    data_ = new uint8_t[std::size_t{n} + 1]();
    len_ = n;
  }
  clean_ = true;
}

void SecureBuffer::release() {
  if (data_ != nullptr) {
    std::size_t size = len_ + std::size_t{1};
    secure_wipe(data_, size);
    if (ReleaseObserver observer = release_observer.load()) observer(data_, size);
    delete[] data_;
  }
  data_ = nullptr;
  len_ = 0;
  clean_ = true;
}

void SecureBuffer::TEST_set_release_observer(ReleaseObserver observer) {
  release_observer.store(observer);
}

bool SecureBuffer::put(VType::Sink& sink) const {
  sink.put_begin();
  sink.put_int32(static_cast<int32_t>(len_));
  sink.put_bytes(len_, data());
  sink.put_end();
  return sink.ok();
}

bool SecureBuffer::get(VType::Source& source) {
  int32_t length = 0;
  if (!source.expect_begin() || !source.get_int32(length)) return false;
  // A negative length is as impossible as one above the limit.
  if (length < 0 || static_cast<uint32_t>(length) > kMaxLength) {
    source.set_error(VType::Source::kReadProtocolError);
    return false;
  }
  resize(static_cast<uint32_t>(length));
  // A failure from here on leaves the buffer resized, with its earlier contents already gone.
  if (length != 0 && !source.get_bytes(static_cast<uint32_t>(length), data())) return false;
  return source.expect_end();
}

}  // namespace VAuth
