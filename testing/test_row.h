// A small row type for the tests of the database layer: two 32-bit numbers.
#pragma once

#include <cstdint>

#include "vornhalt/type/sink.h"
#include "vornhalt/type/source.h"

namespace VTES::testing {

struct TestRow {
  uint32_t key = 0;
  uint32_t value = 0;

  bool write(VType::Sink& sink) const { return sink.put_uint32(key) && sink.put_uint32(value); }
  bool read(VType::Source& source) { return source.get_uint32(key) && source.get_uint32(value); }
  friend bool operator==(const TestRow&, const TestRow&) = default;
};

}  // namespace VTES::testing
