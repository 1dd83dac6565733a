// Multicast messages (transactions, establish messages, other kinds) applied to the
// inheritance replica. The first byte chooses the form: odd, the bytes after the kind
// and the 8-byte number are encrypted first (well-formed ciphertext); even, the rest
// is the message as received. Whatever happens the replica's indexes match its rows and
// its number moves by at most one unless a dump set it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.h"
#include "vornhalt/auth/cipher_sink.h"
#include "vornhalt/tes/client_messages.h"
#include "vornhalt/tes/internal/db_schema.h"
#include "vornhalt/tes/stream_handler.h"
#include "vornhalt/tes/writer.h"
#include "vornhalt/type/memory_sink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static auto* schema = new VTESInternal::DB::CacheSchema;
  static const VAuth::SecureBuffer key(16);
  static int resyncs = 0;
  static auto* handler = new VTES::StreamHandler(
      schema->database(), "Fuzz%DB", [] { return VAuth::make_decrypter(VAuth::kCipherAES, key); },
      [](bool) { ++resyncs; });
  VTESInternal::DB::CacheImpl& impl = *schema->cache();
  const bool seal = data[0] & 1;
  ++data;
  --size;
  VType::DynamicMemoryBuffer message(static_cast<uint32_t>(size) + 64);
  {
    VType::MemorySink sink(&message, false);
    if (seal && size >= 9) {
      sink.put_bytes(9, data);
      VAuth::CipherSink body(sink, VAuth::make_encrypter(VAuth::kCipherAES, key));
      body.put_bytes(static_cast<uint32_t>(size - 9), data + 9);
      body.finish();
    } else {
      sink.put_bytes(static_cast<uint32_t>(size), data);
    }
  }
  {
    // Keep the numbers in reach of the input: the replica starts every run at 5.
    VTES::Writer w(impl.database);
    impl.database.set_transaction_number(5);
  }
  const VTES::StreamHandler::Outcome o = handler->on_data(message.data(), message.length());
  const uint64_t n = impl.database.locked_transaction_number();
  using Outcome = VTES::StreamHandler::Outcome;
  if ((o == Outcome::kCommitted || o == Outcome::kClosed) && n != 6) std::abort();
  if ((o == Outcome::kRolledBack || o == Outcome::kDiscardedOld || o == Outcome::kIgnored) &&
      n != 5)
    std::abort();
  if (impl._pair_idx.size() != impl.inherits.row_count() ||
      impl._inv_idx.size() != impl.inherits.row_count())
    std::abort();
  return 0;
}
