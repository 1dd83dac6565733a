// Rate-limited sending of request parts, and the local boost.
//
// send_at_rate sends a set of parts of an invocation as DATA datagrams, paced so that a
// burst does not overrun the receiver or the network: the first part leaves at once and
// part k (counting the parts sent so far) at start + k * (C + 40) / rate seconds, C being
// the size of part 0 whatever the parts' real sizes. A part that fails to send counts as
// sent; the receiver asks for it again.
//
// The local boost: a server on this machine (its address equal to this machine's, or
// 127.0.0.1) gets 65,419-byte parts (InvokeBase::split_request with local set) at the
// rate times local_mode_boost. It is on unless disable_local_mode is set, and goes off
// for the rest of the process once more than ten sends have been refused for lack of
// buffer space; every such refusal is also reported as a health event.
//
// Thread safety: send_at_rate runs on the invoking thread (under the client's lock) and
// sleeps there. The boost flag and the refusal counter are process-wide atomics.
#pragma once

#include <cstdint>
#include <ostream>

#include "vornhalt/io/finder/id.h"
#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/rpc/invoke_base.h"
#include "vornhalt/io/rpc/part_set.h"
#include "vornhalt/io/rpc/rpc_socket.h"
#include "vornhalt/thread/time.h"

namespace VIO {

// Refusals for lack of buffer space after which the local boost goes off.
inline constexpr uint32_t kNoBufferRefusalLimit = 10;

// Whether the local boost applies to a server at `address` (the port is ignored).
bool is_local_destination(const InetAddress& address);
// The boost as it stands: on until switched off (or never on with disable_local_mode).
bool local_boost_enabled();
// local_mode_boost, read once.
int32_t local_boost_factor();
// Sends refused for lack of buffer space so far in this process.
uint32_t no_buffer_refusals();

// Sends the parts of `invoke` named in `indices` (indices >= part_count() are skipped
// without using a slot of the pace) to `to`, paced to `rate` bytes per second, times
// the boost factor when `local` is set. Messages go to the "client" channel. True
// unless the invocation has no parts: a failing send does not end the loop.
bool send_at_rate(const InvokeBase& invoke, const PartSet& indices, RpcSocket& socket,
                  const InetAddress& to, const Id& id, double rate, bool oneway, bool local);

// The seconds since 1970, ".", the nanoseconds as nine digits (monitor messages).
struct TimeText {
  VThread::Time t;
};
std::ostream& operator<<(std::ostream& out, TimeText t);

// Test seam: the boost on or off and the refusal count set, as if the process had just
// started with the given settings.
void TEST_reset_local_boost(bool on, uint32_t refusals = 0);

}  // namespace VIO
