/*
 * Sends a text command as one UDP datagram to a loopback port and returns the reply, and describes
 * a local replica in a line of the same form, so that agreement is plain string equality.
 * wait_in_step asks both sides in turn until the lines match or time runs out. Failures of
 * db_control come back as ordinary text, which equals no replica line and so just leads to another
 * round.
 */
#include "vornhalt/peer/db_control.h"

#include <map>

#include "vornhalt/io/inet_address.h"
#include "vornhalt/io/udp_socket.h"
#include "vornhalt/peer/db_service.h"
#include "vornhalt/tes/read_guard.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"

namespace VPeer {

std::string db_control(const std::string& command, uint16_t port) {
  VIO::UDPSocket socket(1);
  // Port 0 lets the system pick a free local port.
  if (!socket.bind(0)) return "no socket";
  VType::DynamicMemoryBuffer out(64);
  {
    VType::MemorySink sink(&out, false);
    sink.put_bytes(static_cast<uint32_t>(command.size()), command.data());
  }
  const VIO::InetAddress peer(VIO::ipv4(127, 0, 0, 1), VIO::net_port(port));
  VType::DynamicMemoryBuffer in(2048);
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The command is resent whole, so a service that was only slow to answer receives it twice and
    // may act on it twice.
    socket.send(out, peer);
    const VThread::Time deadline = VThread::now() + VThread::from_seconds(2);
    VIO::InetAddress from;
    in.set_length(0);
    // Only the service's answer counts: the port may have been another socket's before
    // (a receiver of the stream, say), whose senders still send to it.
    while (socket.receive(in, from, deadline)) {
      if (from == peer) return std::string(reinterpret_cast<const char*>(in.data()), in.length());
      in.set_length(0);
    }
  }
  return "no answer";
}

std::string replica_checksum(VTES::Database& database,
                             const VTES::RowStore<VTESInternal::Inherits>& store) {
  std::map<uint64_t, DbService::Pair> rows;
  // Held until the return, so that the rows and the transaction number belong to the same state.
  VTES::ReadGuard guard(database);
  store.for_each([&](uint64_t id, const VTESInternal::Inherits& row) {
    rows[id] = {std::string(row.first.view()), std::string(row.second.view())};
  });
  return std::to_string(database.transaction_number()) + " " + std::to_string(rows.size()) + " " +
         std::to_string(DbService::row_checksum(rows));
}

std::string replica_checksum(VTESInternal::DB::CacheSchema& schema) {
  return replica_checksum(schema.database(), schema.cache()->store);
}

bool wait_in_step(const std::function<std::string()>& replica_state, double seconds,
                  std::string* server, std::string* replica, uint16_t port) {
  // Tested only after a comparison, so even 0 seconds compares once. A db_control under way is not
  // cut short, so an unanswered one can overrun the end by up to ten seconds.
  const VThread::Time end = VThread::now() + VThread::from_seconds(seconds);
  std::string theirs, ours;
  for (;;) {
    theirs = db_control("checksum", port);
    ours = replica_state();
    if (theirs == ours || VThread::now() >= end) break;
    VThread::sleep(VThread::from_seconds(0.1));
  }
  if (server != nullptr) *server = theirs;
  if (replica != nullptr) *replica = ours;
  return theirs == ours;
}

bool wait_in_step(VTESInternal::DB::CacheSchema& schema, double seconds, std::string* server,
                  std::string* replica, uint16_t port) {
  return wait_in_step([&] { return replica_checksum(schema); }, seconds, server, replica, port);
}

}  // namespace VPeer
