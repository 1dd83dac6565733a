// SRMCallback: how a reliable multicast receiver hands its stream to the code using it.
//
// A receiver calls its callbacks on its worker thread, one call at a time, in the
// order of the stream: every delivered payload exactly once and in sequence order,
// a failure when the stream lost data it cannot recover, and a new session when the
// sender started over (or when the callback is added to a receiver whose session is
// already known). `session` is the session's id text (27 characters, all "0" while no
// session is known).
//
// Thread safety: the receiver never calls one callback from two threads at once. A
// callback must not add itself (or another callback) to the receiver that is calling
// it: that waits for the running call to end.
#pragma once

#include <string>

#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/type/memory_buffer.h"

namespace VIO {

class SRMCallback {
 public:
  SRMCallback() = default;
  SRMCallback(const SRMCallback&) = delete;
  SRMCallback& operator=(const SRMCallback&) = delete;
  virtual ~SRMCallback() = default;

  // One delivered payload. `data` is valid only during the call.
  virtual void on_data(const InetAddress& group, const std::string& session,
                       const VType::MemoryBuffer& data) = 0;
  // The stream failed; what follows may miss data.
  virtual void on_failure(const InetAddress& group, const std::string& session) = 0;
  // The sender started a new session, or this callback was just added.
  virtual void on_new_session(const InetAddress& group, const std::string& session) {}
};

}  // namespace VIO
