// The inheritance update on both sides: the client's reading of the reply, the
// service's reading of the request (the runtime's reader and the peer's), which must
// agree on what a well-formed request is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_input.h"
#include "vornhalt/auth/secure_buffer.h"
#include "vornhalt/peer/db_service.h"
#include "vornhalt/tes/client_messages.h"
#include "vornhalt/tes/internal/inheritance_request.h"

namespace {

class NoStream : public VPeer::StreamSender {
 public:
  void send(const VPeer::Bytes&) override {}
  VTES::StartPosition position() override { return {}; }
  void new_session() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    VFuzz::FuzzInput input(data, size);
    VTES::read_update_reply(&input.source);
  }
  bool runtime_ok = false;
  {
    VFuzz::FuzzInput input(data, size);
    VBase::InternedName method;
    std::vector<VTESInternal::NamePair> pairs;
    runtime_ok = VTESInternal::read_update_method(input.source, method) &&
                 method == VBase::intern(VTESInternal::kAssertInheritanceMethod) &&
                 VTESInternal::read_assert_inheritance_pairs(input.source, pairs);
  }
  static NoStream stream;
  static auto* service =
      new VPeer::DbService(VPeer::DbServiceOptions{}, VAuth::SecureBuffer(16), stream);
  VFuzz::FuzzInput input(data, size);
  const bool peer_ok =
      service->handle(VTES::kUpdateOperation, input.source, VPeer::kUpdatePermission).has_value();
  if (runtime_ok != peer_ok) std::abort();
  return 0;
}
