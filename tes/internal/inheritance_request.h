// The inheritance assertion request: the update that asks the global inheritance server
// to store pairs of class names.
//
// Layout: the method name "VTESInternal::DB::assert_inheritance" as an interned name
// (16-bit length 37, the 36 characters and a zero byte), "[", the pair count (32-bit),
// each pair's first name then second name, "]". The reply is one boolean: true when
// the pairs were stored, false when they would have made the inheritance graph cyclic.
//
// Thread safety: plain functions.
#pragma once

#include <set>
#include <utility>
#include <vector>

#include "vornhalt/base/names/interned_name.h"
#include "vornhalt/type/sink.h"
#include "vornhalt/type/source.h"

namespace VTESInternal {

using NamePair = std::pair<VBase::InternedName, VBase::InternedName>;
// Ordered by the identity of the first name, then of the second.
using PairSet = std::set<NamePair>;

inline constexpr const char* kAssertInheritanceMethod = "VTESInternal::DB::assert_inheritance";

// Writes the whole request; false at the first sink error.
bool write_assert_inheritance_request(VType::Sink& sink, const PairSet& pairs);

// Reads the method name that begins every update request.
bool read_update_method(VType::Source& source, VBase::InternedName& method);

// Reads the rest of an assertion request after its method name. A count that the bytes
// left cannot hold is a protocol error, so a short request cannot make the reader
// reserve room for pairs that were never sent.
bool read_assert_inheritance_pairs(VType::Source& source, std::vector<NamePair>& pairs);

}  // namespace VTESInternal
