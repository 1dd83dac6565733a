// Table dumps of the inheritance table, as a replica receives them from the server.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.h"
#include "vornhalt/tes/internal/db_schema.h"
#include "vornhalt/tes/writer.h"
#include "vornhalt/type/memory_sink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* schema = new VTESInternal::DB::CacheSchema;
  VTESInternal::DB::CacheImpl& impl = *schema->cache();
  // Exactly the received bytes, so any read past them is caught.
  VFuzz::FuzzInput input(data, size);
  VType::MemorySource& source = input.source;

  VTES::Writer w(impl.database);
  bool ok = impl.inherits.read_dump(source);
  w.notify_reloaded(false);
  if (impl._pair_idx.size() != impl.inherits.row_count() ||
      impl._inv_idx.size() != impl.inherits.row_count())
    std::abort();
  if (ok != source.ok()) std::abort();
  if (ok) {
    // What was read writes back as a dump that reads to the same rows.
    VType::DynamicMemoryBuffer out(64);
    VType::MemorySink sink(&out, false);
    if (!impl.inherits.write_dump(sink)) std::abort();
    uint64_t rows = impl.inherits.row_count();
    VType::MemorySource again(&out, false);
    if (!impl.inherits.read_dump(again) || impl.inherits.row_count() != rows || !again.at_end())
      std::abort();
  }
  return 0;
}
