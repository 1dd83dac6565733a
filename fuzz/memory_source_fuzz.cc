// Typed reads of every kind from a MemorySource over arbitrary bytes.
//
// Input: one byte n, then n op bytes (see source_ops.h), then the data read. Every op runs
// on the memory source and on a generic binary source over the same bytes; results and
// errors must agree, a ReadError read must consume nothing but a string's length, a
// malformed byte is consumed alone, and after the first error nothing more is read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "source_ops.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t op_count = std::min<size_t>(data[0], size - 1);
  const uint8_t* ops = data + 1;
  const size_t length = size - 1 - op_count;
  // An exact-size copy, so that a read one byte too far is caught by the sanitizer.
  auto* bytes = new uint8_t[length];
  if (length > 0) std::memcpy(bytes, ops + op_count, length);

  VType::MemorySource source(std::make_unique<VType::ExternalMemoryBuffer>(
      static_cast<uint32_t>(length), bytes, static_cast<uint32_t>(length), true));
  VFuzz::BytesSource reference(std::string(reinterpret_cast<const char*>(bytes), length));

  for (size_t i = 0; i < op_count; ++i) {
    const uint8_t op = ops[i];
    const uint32_t before = source.position();
    const int32_t error_before = source.error();
    const VFuzz::OpResult got = VFuzz::run_op(source, op);
    const VFuzz::OpResult want = VFuzz::run_op(reference, op);
    const uint32_t consumed = source.position() - before;

    VFuzz::require(source.position() <= length);
    VFuzz::require(got == want);
    VFuzz::require(source.error() == reference.error());
    if (error_before != 0) {
      VFuzz::require(!got.ok || (op & 31) % 18 >= 16);
      VFuzz::require(consumed == 0 && source.error() == error_before);
      continue;
    }
    if (source.error() == VType::Source::kReadError) {
      VFuzz::require(consumed == 0 || (VFuzz::is_string_op(op) && consumed == 4));
    } else if (source.error() == VType::Source::kReadProtocolError) {
      VFuzz::require(consumed == 1);
    } else {
      VFuzz::require(source.position() + source.available() == length);
      VFuzz::require(source.available() == reference.available());
    }
  }
  return 0;
}
