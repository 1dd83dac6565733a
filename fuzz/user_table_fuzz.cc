// The peer's user table: arbitrary text as the table file.
//
// A user taken from it holds a stored form of the size its kind needs, and its
// permission is that of one of its groups, or 0 when none of them is known.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "source_ops.h"
#include "vornhalt/peer/auth_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> errors;
  const VPeer::UserTable t = VPeer::UserTable::parse(text, &errors);
  for (const VPeer::AuthUser& u : t.users) {
    if (u.kind == VAuth::AmpAccount::Secret::stored_sha256) VFuzz::require(u.secret.size() == 32);
    if (u.kind == VAuth::AmpAccount::Secret::stored_sha1) VFuzz::require(u.secret.size() == 20);
    const int32_t p = t.permission_of(u);
    bool known = p == 0;
    for (const auto& [name, permission] : t.groups) known = known || permission == p;
    VFuzz::require(known);
  }
  return 0;
}
