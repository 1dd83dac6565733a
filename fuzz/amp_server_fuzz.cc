// The service's side of the handshake against arbitrary requests.
//
// Input: a mode byte (bit 0: proof request, else start request), then the request
// after its header byte. A proof is preceded by one genuine start for the known user,
// so a session exists. Nothing may be read past the request (exact-size copy); a random
// proof is never accepted; a start that is answered begins with a scheme byte.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "source_ops.h"
#include "vornhalt/auth/amp_group.h"
#include "vornhalt/auth/random.h"
#include "vornhalt/auth/server/amp_server.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static VAuth::AmpServer server(VAuth::AmpSchemes::both,
                                 [](const VAuth::SecureBuffer& user, VAuth::AmpAccount& account) {
                                   if (user.size() != 1 || user.data()[0] != 'u') return false;
                                   account.user = user;
                                   account.secret.assign("pw", 2);
                                   account.salt = 5;
                                   account.grant.cipher_kind = 1;
                                   account.grant.permission = 2;
                                   return true;
                                 });
  VFuzz::FuzzInput input(data + 1, size - 1);
  VType::DynamicMemoryBuffer out(256);
  VType::MemorySink answer(&out, false);
  if ((data[0] & 1) == 0) {
    if (server.answer_start(input.source, answer)) {
      VFuzz::require(out.length() >= 1 && out.data()[0] <= 3);
    }
    return 0;
  }
  {
    VType::DynamicMemoryBuffer start(512);
    VType::MemorySink s(&start, false);
    s.put_uint8(3);
    VAuth::SecureBuffer user;
    user.assign("u", 1);
    user.put(s);
    VType::FixedInt2048 a = VType::FixedInt2048::random_words(5, VAuth::random_u32);
    VType::FixedInt2048::mod_pow(VAuth::amp2_group().generator, a, VAuth::amp2_group().prime)
        .write(s);
    VType::MemorySource in(&start, false);
    VType::DynamicMemoryBuffer ignored(256);
    VType::MemorySink sink(&ignored, false);
    server.answer_start(in, sink);
  }
  VFuzz::require(!server.answer_proof(input.source, answer));
  return 0;
}
