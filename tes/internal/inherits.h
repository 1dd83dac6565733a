// Inherits: the row type of the inheritance table.
//
// A row states that the class named first derives from the class named second. The
// default row names "VBase::Object" twice. Encoding: the first name, then the second
// (each as an interned name's wire form).
//
// Thread safety: a plain value; names may be shared between threads.
#pragma once

#include "vornhalt/base/names/interned_name.h"
#include "vornhalt/type/sink.h"
#include "vornhalt/type/source.h"

namespace VTESInternal {

struct Inherits {
  VBase::InternedName first;
  VBase::InternedName second;

  bool write(VType::Sink& sink) const { return first.write(sink) && second.write(sink); }
  // On failure the row may hold the first name read; the source records the error.
  bool read(VType::Source& source) { return first.read(source) && second.read(source); }

  friend bool operator==(const Inherits&, const Inherits&) = default;
};

}  // namespace VTESInternal
