/*
 * Encodes the access query and decodes its answer, keeping whatever was read before a failure and
 * reporting completeness separately from the requirement byte.
 */
#include "vornhalt/auth/access_query.h"

#include "vornhalt/auth/handshake.h"
#include "vornhalt/type/sink.h"
#include "vornhalt/type/source.h"

namespace VAuth {

void write_access_query(VType::Sink& sink, int8_t level) {
  sink.put_int8(request_header(kOperationAccessQuery, 0));
  sink.put_int8(level);
}

bool read_access_reply(VType::Source& source, AccessReply& reply, bool* complete) {
  reply = AccessReply();
  if (complete != nullptr) *complete = false;
  if (!source.get_int8(reply.requirement)) return false;
  if (reply.requirement != 0) {
    int32_t count = 0;
    if (source.expect_begin() && source.get_int32(count)) {
      // The count reserves nothing in advance: 0x7FFFFFFF over an exhausted source stops at the
      // first failed string, and a negative count reads none.
      for (int32_t i = 0; i < count; ++i) {
        std::string name;
        if (!source.get_string(name)) break;
        reply.groups.push_back(std::move(name));
      }
    }
    source.expect_end();
    source.get_int8(reply.flag);
  }
  if (complete != nullptr) *complete = source.ok();
  return true;
}

}  // namespace VAuth
