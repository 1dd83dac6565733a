// Driving the peer's database service from outside, for tests and benchmarks: a control
// command sent to its control port on loopback (peer/db_service.h lists them), and a
// replica's content in the form of the service's "checksum" answer, so that the two
// compare at the same transaction number.
//
// Thread safety: all may be called from any thread; replica_state takes a read guard on
// the replica's database.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vornhalt/peer/db_service.h"
#include "vornhalt/tes/internal/db_schema.h"

namespace VPeer {

// The default of the db_control_port option.
inline constexpr uint16_t kDbControlPort = 49995;

// The service's answer to `command`; "no answer" when five tries of two seconds each
// got none, "no socket" when no socket could be bound.
std::string db_control(const std::string& command, uint16_t port = kDbControlPort);

// The replica's transaction number, its row count (over all its tables) and its
// database's content checksum, taken under one read guard.
ContentAt replica_state(VTES::Database& database);
ContentAt replica_state(VTESInternal::DB::CacheSchema& schema);

// Waits until the replica is in step with the service: at the service's transaction
// number, with the service's content (true), or until `seconds` have passed (false).
// Every 0.1 s it also compares the replica's content with what the service had at the
// replica's number ("checksum_at"), and a difference there fails at once: a replica
// that holds other rows than the server at the same number has diverged, whether or
// not it has caught up. The last answers of both in `server` and `replica` when given
// (the service's at the replica's number, after a divergence).
bool wait_in_step(const std::function<ContentAt()>& replica, double seconds,
                  std::string* server = nullptr, std::string* replica_text = nullptr,
                  uint16_t port = kDbControlPort);
bool wait_in_step(VTESInternal::DB::CacheSchema& schema, double seconds,
                  std::string* server = nullptr, std::string* replica_text = nullptr,
                  uint16_t port = kDbControlPort);

}  // namespace VPeer
