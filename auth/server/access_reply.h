// The service's answer to the access query (auth/access_query.h describes the form),
// for the platform peer and for tests.
//
// Thread safety: none needed (a plain function over its arguments).
#pragma once

#include "vornhalt/auth/access_query.h"

namespace VType {
class Sink;
}  // namespace VType

namespace VAuth {

void write_access_reply(VType::Sink& sink, const AccessReply& reply);

}  // namespace VAuth
