// Inherits: the row type of the inheritance table.
//
// A row states that the class named first derives from the class named second. The
// default row names "VBase::Object" twice. Encoding: the first name, then the second
// (each as an interned name's wire form).
//
// Thread safety: a plain value; names may be shared between threads.
#pragma once

#include <cstdint>

#include "vornhalt/base/names/interned_name.h"
#include "vornhalt/port/prefetch.h"
#include "vornhalt/tes/row_digest.h"
#include "vornhalt/type/sink.h"
#include "vornhalt/type/source.h"

namespace VTESInternal {

struct Inherits {
  VBase::InternedName first;
  VBase::InternedName second;

  bool write(VType::Sink& sink) const { return first.write(sink) && second.write(sink); }
  // The same bytes, fed to a row digest (VTES::row_digest) without a sink.
  [[gnu::always_inline]] void add_wire(VTES::RowDigest& digest) const {
    add_name(digest, first);
    add_name(digest, second);
  }
  // Starts fetching the names' texts, which add_wire reads.
  void prefetch_wire() const {
    port::prefetch(first.text());
    port::prefetch(second.text());
  }
  // On failure the row may hold the first name read; the source records the error.
  bool read(VType::Source& source) { return first.read(source) && second.read(source); }

  friend bool operator==(const Inherits&, const Inherits&) = default;

 private:
  // A name's wire form: its length (terminating zero included), the text, and the zero
  // that the interned copy holds after it.
  [[gnu::always_inline]] static void add_name(VTES::RowDigest& digest, VBase::InternedName name) {
    digest.add_uint16(name.length());
    digest.add_bytes(reinterpret_cast<const uint8_t*>(name.text()), name.length());
  }
};

}  // namespace VTESInternal
