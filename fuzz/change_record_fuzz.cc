// Change records of a received transaction: header, table lookup, the rest of the
// record, and applying it through a writer (then rolling it back).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.h"
#include "vornhalt/tes/internal/db_schema.h"
#include "vornhalt/tes/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* schema = new VTESInternal::DB::CacheSchema;
  VTESInternal::DB::CacheImpl& impl = *schema->cache();
  VFuzz::FuzzInput input(data, size);
  VType::MemorySource& source = input.source;

  VTES::Writer w(impl.database);
  uint64_t rows = impl.inherits.row_count();
  // Several records in a row, as in a transaction body.
  for (int i = 0; i < 8 && !source.at_end(); ++i) {
    VTES::BaseChange header;
    if (!header.read(source)) break;
    VTES::BaseTable* table = impl.database.table(header.table_index(), true);
    if (table == nullptr) break;
    auto change = table->read_change(header, source);
    if (change == nullptr) {
      if (source.ok()) std::abort();  // a failure must be a recorded one
      break;
    }
    w.add_change(std::move(change), true, false);
  }
  w.rollback(true);
  if (impl.inherits.row_count() != rows || impl._pair_idx.size() != rows ||
      impl._inv_idx.size() != rows)
    std::abort();
  return 0;
}
