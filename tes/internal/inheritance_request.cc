/*
 * Serialises and parses the inheritance assertion. The writer emits the pairs in the set's order;
 * the two readers run one after the other on the same source, method name first, since each
 * continues where the last one stopped.
 */
#include "vornhalt/tes/internal/inheritance_request.h"

namespace VTESInternal {

bool write_assert_inheritance_request(VType::Sink& sink, const PairSet& pairs) {
  if (!VBase::intern(kAssertInheritanceMethod).write(sink)) return false;
  if (!sink.put_begin().ok()) return false;
  if (!sink.put_uint32(static_cast<uint32_t>(pairs.size()))) return false;
  for (const NamePair& pair : pairs) {
    if (!pair.first.write(sink) || !pair.second.write(sink)) return false;
  }
  return sink.put_end().ok();
}

bool read_update_method(VType::Source& source, VBase::InternedName& method) {
  return method.read(source);
}

bool read_assert_inheritance_pairs(VType::Source& source, std::vector<NamePair>& pairs) {
  pairs.clear();
  uint32_t count = 0;
  if (!source.expect_begin() || !source.get_uint32(count)) return false;
  // The shortest pair is two 2-byte lengths (names of length 0).
  if (count > source.available() / 4) {
    // With 11 bytes left, 11 / 4 allows 2 pairs, so a count of 3 fails here. Dividing avoids count
    // * 4, which could wrap in 32 bits.
    source.set_error(VType::Source::kReadProtocolError);
    return false;
  }
  pairs.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    NamePair pair;
    if (!pair.first.read(source) || !pair.second.read(source)) return false;
    pairs.push_back(pair);
  }
  return source.expect_end();
}

}  // namespace VTESInternal
