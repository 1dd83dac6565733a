// The client's handshake against arbitrary answers from a service.
//
// Input: a flag byte (bit 0: the service announced the SHA-256 variant; bit 1: the
// password is a stored form), a 16-bit big-endian length n, n bytes answering every
// start request, and the rest answering every proof request. The answers are exact-size
// copies, so a read past one lands outside its allocation. A random service cannot
// produce a matching server proof, so the handshake must fail (unless the answer says
// the service needs no authentication), and a failure must leave the password as given.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "source_ops.h"
#include "vornhalt/auth/credentials.h"
#include "vornhalt/auth/handshake.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_source.h"

namespace {

class FixedLink : public VAuth::HandshakeLink {
 public:
  FixedLink(const uint8_t* start, size_t start_size, const uint8_t* proof, size_t proof_size)
      : start_(start, start + start_size), proof_(proof, proof + proof_size) {}
  std::unique_ptr<VType::Source> start(VType::MemoryBuffer&) override { return source(start_); }
  std::unique_ptr<VType::Source> finish(VType::MemoryBuffer&) override { return source(proof_); }

 private:
  static std::unique_ptr<VType::Source> source(const std::vector<uint8_t>& bytes) {
    auto buffer = std::make_unique<VType::ExternalMemoryBuffer>(
        static_cast<uint32_t>(bytes.size()), VFuzz::FuzzInput::copy_of(bytes.data(), bytes.size()),
        static_cast<uint32_t>(bytes.size()), true);
    return std::make_unique<VType::MemorySource>(std::move(buffer));
  }
  std::vector<uint8_t> start_;
  std::vector<uint8_t> proof_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  VAuth::TEST_set_amp_sha1_disabled(0);
  const bool amp2 = (data[0] & 1) != 0;
  const bool stored = (data[0] & 2) != 0;
  size_t n = (size_t{data[1]} << 8) | data[2];
  if (n > size - 3) n = size - 3;
  FixedLink link(data + 3, n, data + 3 + n, size - 3 - n);

  VAuth::Credentials c;
  const uint8_t password[20] = {'p', 'w', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  c.user.assign("user", 4);
  c.password.assign(password, stored ? 20 : 2);
  VAuth::AuthGrant grant;
  bool mismatch = false;
  bool abort = false;
  const bool ok = VAuth::run_handshake(c, stored, amp2, link, grant, mismatch, abort);
  const bool scheme_none = n > 0 && data[3] == 0;
  VFuzz::require(!ok || scheme_none);
  VFuzz::require(!abort);
  if (ok) {
    VFuzz::require(grant.cipher_kind == 0 && grant.permission == 2);
  } else {
    VFuzz::require(c.password.size() == (stored ? 20u : 2u));
  }
  return 0;
}
