// The answer to the access query, as the authenticating client reads it.
//
// Nothing may be read past the answer (the copy is exact-size); the groups read are
// complete names, each one a string the answer held; an answer that reads completely
// comes out the same when written again and read back.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "source_ops.h"
#include "vornhalt/auth/access_query.h"
#include "vornhalt/auth/server/access_reply.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VFuzz::FuzzInput input(data, size);
  VAuth::AccessReply reply;
  bool complete = false;
  const bool read = VAuth::read_access_reply(input.source, reply, &complete);
  VFuzz::require(read == (size >= 1));
  size_t characters = 0;
  for (const std::string& g : reply.groups) characters += 4 + g.size();
  VFuzz::require(characters <= size);
  if (read && reply.requirement == 0) VFuzz::require(reply.groups.empty() && complete);
  if (!complete) return 0;
  VType::DynamicMemoryBuffer again(64);
  {
    VType::MemorySink sink(&again, false);
    VAuth::write_access_reply(sink, reply);
  }
  VType::MemorySource source(&again, false);
  VAuth::AccessReply back;
  bool back_complete = false;
  VAuth::read_access_reply(source, back, &back_complete);
  VFuzz::require(back_complete && back.requirement == reply.requirement &&
                 back.groups == reply.groups && back.flag == reply.flag);
  return 0;
}
