/*
 * Writes the requirement byte first; a requirement of 0 ends the reply there, otherwise the group
 * count and names follow as a record, then the flag.
 */
#include "vornhalt/auth/server/access_reply.h"

#include <cstdint>
#include <string>

#include "vornhalt/type/sink.h"

namespace VAuth {

void write_access_reply(VType::Sink& sink, const AccessReply& reply) {
  sink.put_int8(reply.requirement);
  if (reply.requirement == 0) return;
  sink.put_begin();
  sink.put_int32(static_cast<int32_t>(reply.groups.size()));
  for (const std::string& g : reply.groups) sink.put_string(g);
  sink.put_end();
  sink.put_int8(reply.flag);
}

}  // namespace VAuth
