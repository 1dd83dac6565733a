#include "vornhalt/auth/random.h"

#include <atomic>
#include <cstring>

#include "vornhalt/auth/secure_buffer.h"
#include "vornhalt/port/random.h"
#include "vornhalt/type/byte_order.h"
#include "vornhalt/util/monitor.h"

namespace VAuth {
namespace {
std::atomic<RandomFill> test_source{nullptr};
}

bool random_bytes(void* dest, std::size_t length) {
  RandomFill fill = test_source.load(std::memory_order_acquire);
  bool ok = fill != nullptr ? fill(dest, length) : port::fill_random(dest, length);
  if (!ok) std::memset(dest, 0, length);
  return ok;
}

uint32_t random_u32() {
  uint8_t b[4];
  if (!random_bytes(b, sizeof b)) {
    VUtil::channels::fatal() << "Cannot draw random numbers from the system source"
                             << VUtil::end_fatal;
    return 0;  // only when a test's fatal handler returns
  }
  const uint32_t value = VType::load_big_endian<uint32_t>(b);
  // The bytes may become part of a key or a private exponent.
  secure_wipe(b, sizeof b);
  return value;
}

void TEST_set_random_source(RandomFill fill) { test_source.store(fill, std::memory_order_release); }

}  // namespace VAuth
