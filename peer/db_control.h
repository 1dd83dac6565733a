// Driving the peer's database service from outside, for tests and benchmarks: a control
// command sent to its control port on loopback (peer/db_service.h lists them), and a
// replica's state in the form of the service's "checksum" answer, so that the two
// compare as text.
//
// Thread safety: both may be called from any thread; replica_checksum takes a read
// guard on the replica's database.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vornhalt/tes/internal/db_schema.h"

namespace VPeer {

// The default of the db_control_port option.
inline constexpr uint16_t kDbControlPort = 49995;

// The service's answer to `command`; "no answer" when five tries of two seconds each
// got none, "no socket" when no socket could be bound.
std::string db_control(const std::string& command, uint16_t port = kDbControlPort);

// The replica's transaction number, row count and row_checksum of its rows: those of
// the schema, or of any database whose Inherits rows are in `store`.
std::string replica_checksum(VTES::Database& database,
                             const VTES::RowStore<VTESInternal::Inherits>& store);
std::string replica_checksum(VTESInternal::DB::CacheSchema& schema);

// Compares the replica's checksum with the service's "checksum" every 0.1 s until they
// are equal (true) or `seconds` have passed (false); the last answers of both in
// `server` and `replica` when given.
bool wait_in_step(const std::function<std::string()>& replica_state, double seconds,
                  std::string* server = nullptr, std::string* replica = nullptr,
                  uint16_t port = kDbControlPort);
bool wait_in_step(VTESInternal::DB::CacheSchema& schema, double seconds,
                  std::string* server = nullptr, std::string* replica = nullptr,
                  uint16_t port = kDbControlPort);

}  // namespace VPeer
