// StreamHandler: applies the messages of a database service's multicast stream to the
// replica.
//
// The client's receiver callback hands every whole message to on_data on the
// receiver's thread. A transaction is applied through a writer when its number is the
// replica's next one: each change is read and applied, and the whole transaction
// commits, or rolls back completely when a change cannot be read or applied, or when
// anything but padding follows the closing false (a body read with another key than the
// one it was sealed with may look like that). An empty transaction still advances the
// number. A number behind the replica's by at most 1000 is a late duplicate and dropped
// (unless a new session began since the last message); any other wrong number
// resynchronises. An establish message reloads every table from the dump it carries.
// Other kinds are ignored.
//
// Lines go to the "tes_client" channel, each prefixed with the service name and ": ".
//
// Thread safety: on_data runs on one thread at a time (the receiver's); it takes the
// database's write lock through a writer for each message, so readers holding a read
// guard see either the whole of a transaction or none of it. resync runs with that
// writer held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vornhalt/auth/cipher.h"
#include "vornhalt/tes/database.h"

namespace VTES {

class StreamHandler {
 public:
  enum class Outcome {
    kIgnored,          // unknown kind, or no readable number
    kCommitted,        // transaction with counted changes committed
    kClosed,           // transaction without counted changes; the number still advanced
    kRolledBack,       // a change could not be read or applied
    kDiscardedOld,     // a late duplicate
    kResynced,         // wrong number: resync ran
    kEstablished,      // the dump of an establish message was loaded
    kEstablishFailed,  // the dump could not be read: resync ran
  };

  // read_key: the current read-key decrypter. resync: resynchronise the replica with
  // the server (the client's sync); force_dump asks for a dump even when the
  // transaction numbers match (the replica's number cannot be trusted).
  using Resync = std::function<void(bool force_dump)>;
  StreamHandler(Database& database, std::string service_name,
                std::function<VAuth::Decrypter()> read_key, Resync resync);

  Outcome on_data(const uint8_t* data, uint32_t size);

  // Set when a new server session is announced; cleared by the next message handled.
  bool session_restarted() const { return session_restarted_; }
  void set_session_restarted(bool on) { session_restarted_ = on; }

  const std::string& service_name() const { return service_name_; }

 private:
  Outcome on_transaction(VType::Source& source);
  Outcome on_establish(VType::Source& source);

  Database& database_;
  std::string service_name_;
  std::function<VAuth::Decrypter()> read_key_;
  Resync resync_;
  bool session_restarted_ = false;
};

// Writes one line on the "tes_client" channel: the service name, ": ", then the pieces.
template <class... Pieces>
void client_note(const std::string& service_name, const Pieces&... pieces);

}  // namespace VTES

#include "vornhalt/util/monitor.h"

template <class... Pieces>
void VTES::client_note(const std::string& service_name, const Pieces&... pieces) {
  VUtil::Monitor& log = VUtil::channels::tes_client();
  if (!log.enabled()) return;
  VThread::ScopedLock line(log.lock());
  log << service_name << ": ";
  (log << ... << pieces);
  log << '\n';
}
