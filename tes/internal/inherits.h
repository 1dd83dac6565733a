// Inherits: the row type of the inheritance table.
//
// A row states that the class named first derives from the class named second. The
// default row names "VBase::Object" twice. Encoding: the first name, then the second
// (each as an interned name's wire form).
//
// Thread safety: a plain value; names may be shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vornhalt/base/names/interned_name.h"
#include "vornhalt/type/byte_order.h"
#include "vornhalt/type/sink.h"
#include "vornhalt/type/source.h"

namespace VTESInternal {

struct Inherits {
  VBase::InternedName first;
  VBase::InternedName second;

  bool write(VType::Sink& sink) const { return first.write(sink) && second.write(sink); }
  // The same bytes straight into an array (for the row's digest, VTES::row_digest).
  static constexpr size_t kMaxWireSize = 2 * (sizeof(uint16_t) + VBase::kMaxNameLength);
  size_t write_wire(uint8_t* out) const {
    const size_t n = write_name(out, first);
    return n + write_name(out + n, second);
  }
  // On failure the row may hold the first name read; the source records the error.
  bool read(VType::Source& source) { return first.read(source) && second.read(source); }

  friend bool operator==(const Inherits&, const Inherits&) = default;

 private:
  // A name's wire form: its length (terminating zero included) big-endian, the text, the
  // zero, which the interned copy holds after its text.
  static size_t write_name(uint8_t* out, VBase::InternedName name) {
    const uint16_t length = name.length();
    VType::store_big_endian(out, length);
    std::memcpy(out + sizeof length, name.text(), length);
    return sizeof length + length;
  }
};

}  // namespace VTESInternal
