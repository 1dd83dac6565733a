// Database dumps (a dump reply or an establish message body) read into the inheritance
// replica. The first input byte says whether the dump carries a table count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.h"
#include "vornhalt/tes/database_dump.h"
#include "vornhalt/tes/internal/db_schema.h"
#include "vornhalt/tes/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static auto* schema = new VTESInternal::DB::CacheSchema;
  VTESInternal::DB::CacheImpl& impl = *schema->cache();
  impl.database.set_dump_has_table_count(data[0] & 1);
  ++data;
  --size;
  VFuzz::FuzzInput input(data, size);
  VType::MemorySource& source = input.source;

  VTES::Writer w(impl.database);
  w.notify_before_reload(true);
  VTES::read_database_dump(impl.database, source);
  w.notify_reloaded(true);
  if (impl._pair_idx.size() != impl.inherits.row_count() ||
      impl._inv_idx.size() != impl.inherits.row_count())
    std::abort();
  return 0;
}
