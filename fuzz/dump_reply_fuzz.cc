// Dump replies read into the inheritance replica through the read key's decryption. With
// the first input byte odd the rest is encrypted first, so that the parser behind the
// cipher sees well-formed ciphertext; otherwise the rest goes in as ciphertext.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.h"
#include "vornhalt/auth/cipher_sink.h"
#include "vornhalt/auth/cipher_source.h"
#include "vornhalt/tes/client_messages.h"
#include "vornhalt/tes/database_dump.h"
#include "vornhalt/tes/internal/db_schema.h"
#include "vornhalt/tes/writer.h"
#include "vornhalt/type/memory_sink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static auto* schema = new VTESInternal::DB::CacheSchema;
  static const VAuth::SecureBuffer key(16);
  VTESInternal::DB::CacheImpl& impl = *schema->cache();
  const bool seal = data[0] & 1;
  VType::DynamicMemoryBuffer sealed(static_cast<uint32_t>(size) + 64);
  if (seal) {
    VType::MemorySink sink(&sealed, false);
    VAuth::CipherSink body(sink, VAuth::make_encrypter(VAuth::kCipherAES, key));
    body.put_bytes(static_cast<uint32_t>(size - 1), data + 1);
    body.finish();
  }
  VFuzz::FuzzInput input(seal ? sealed.data() : data + 1, seal ? sealed.length() : size - 1);
  VAuth::CipherSource reply(input.source, VAuth::make_decrypter(VAuth::kCipherAES, key));
  VTES::Writer w(impl.database);
  w.notify_before_reload(true);
  if (VTES::read_database_dump(impl.database, reply)) {
    VTES::StartPosition position;
    position.read(reply);
  }
  w.notify_reloaded(true);
  if (impl._pair_idx.size() != impl.inherits.row_count() ||
      impl._inv_idx.size() != impl.inherits.row_count())
    std::abort();
  return 0;
}
