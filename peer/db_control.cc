/*
 * Sends text commands over loopback UDP to a service and uses its answers to check a local replica
 * against it. The replica is reduced to a transaction number, a row total and a content checksum.
 * The waiting loop compares the text of that state with the service's answers until the two agree,
 * differ at the same transaction number, or time runs out.
 */
#include "vornhalt/peer/db_control.h"

#include <cctype>

#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/tes/base_table.h"
#include "vornhalt/tes/read_guard.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"

namespace VPeer {

std::string db_control(const std::string& command, uint16_t port) {
  VIO::UDPSocket socket(1);
  if (!socket.bind(0)) return "no socket";
  VType::DynamicMemoryBuffer out(64);
  {
    VType::MemorySink sink(&out, false);
    sink.put_bytes(static_cast<uint32_t>(command.size()), command.data());
  }
  const VIO::InetAddress peer(VIO::ipv4(127, 0, 0, 1), VIO::net_port(port));
  VType::DynamicMemoryBuffer in(2048);
  // The command is sent again after each 2 second wait, so the service may get it up to five
  // times, and a silent port costs about 10 seconds.
  for (int attempt = 0; attempt < 5; ++attempt) {
    socket.send(out, peer);
    // Set once per attempt, so datagrams from other senders do not prolong the wait.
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

ContentAt replica_state(VTES::Database& database) {
  // Held until the return, so the number, the row counts and the checksum are all read under one
  // guard.
  VTES::ReadGuard guard(database);
  const VTES::DatabaseState state = database.state();
  uint64_t rows = 0;
  for (uint32_t i = 0; i < database.table_count(); ++i) {
    if (const VTES::BaseTable* table = database.table(i, false)) rows += table->row_count();
  }
  return {state.transaction_number, rows, state.content_checksum};
}

ContentAt replica_state(VTESInternal::DB::CacheSchema& schema) {
  return replica_state(schema.database());
}

// The time limit is checked only after a comparison: even with zero seconds one is made, and
// unanswered commands can overrun the limit.
bool wait_in_step(const std::function<ContentAt()>& replica, double seconds, std::string* server,
                  std::string* replica_text, uint16_t port) {
  const VThread::Time end = VThread::now() + VThread::from_seconds(seconds);
  std::string theirs, ours;
  bool same = false;
  for (;;) {
    const ContentAt state = replica();
    ours = state.text();
    // What the service had at the replica's number first: a replica compared only with
    // the service's latest state could hide a difference until it caught up.
    const std::string then =
        db_control("checksum_at " + std::to_string(state.transaction_number), port);
    // Texts such as "no answer" do not start with a digit and so are not taken for a difference.
    const bool known = !then.empty() && std::isdigit(static_cast<unsigned char>(then[0]));
    // A difference at the same number ends the wait at once with false, since waiting longer would
    // only hide it.
    if (known && then != ours) {
      theirs = then;
      break;
    }
    theirs = db_control("checksum", port);
    same = theirs == ours;
    if (same || VThread::now() >= end) break;
    VThread::sleep(VThread::from_seconds(0.1));
  }
  if (server != nullptr) *server = theirs;
  if (replica_text != nullptr) *replica_text = ours;
  return same;
}

bool wait_in_step(VTESInternal::DB::CacheSchema& schema, double seconds, std::string* server,
                  std::string* replica_text, uint16_t port) {
  return wait_in_step([&] { return replica_state(schema); }, seconds, server, replica_text, port);
}

}  // namespace VPeer
