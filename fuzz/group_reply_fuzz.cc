// Group replies as the client reads them; what reads back is written again the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "vornhalt/tes/client_messages.h"
#include "vornhalt/type/memory_sink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VFuzz::FuzzInput input(data, size);
  VTES::GroupReply reply;
  if (!reply.read(input.source)) return 0;
  VType::DynamicMemoryBuffer out(64);
  VType::MemorySink sink(&out, false);
  if (!reply.write(sink)) std::abort();
  const uint32_t used = input.source.position();
  // Without a position the writer still writes one (zeros), so compare only full replies.
  if (reply.position.present && (out.length() != used || std::memcmp(out.data(), data, used) != 0))
    std::abort();
  return 0;
}
